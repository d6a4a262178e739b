// tolvar.serialization.protobuf.lidar2d_pb2: the 2-D lidar messages, as
// protobuf's Python code generator would emit them for proto/lidar2d.proto
// (package tolvar.serialization), registered in the default descriptor pool.
//
// Names: DESCRIPTOR (the file), LidarScan2D, LidarBatch; the generator's own
// module globals (_descriptor, _builder, _sym_db, ...).
//
// LidarScan2D  packed float ranges and angles, packed uint32 qualities;
//              optional timestamp_ns and optional float angle_min,
//              angle_max, angle_increment, time_increment, scan_time,
//              range_min, range_max.
// LidarBatch   repeated LidarScan2D scans.
//
// Loading raises what protobuf's runtime version check raises when the
// installed runtime cannot run code generated for protobuf 6.31.1.
#pragma once

#include "support/python.hpp"

namespace tolvar::serialization::protobuf {

// tolvar.serialization.protobuf.lidar2d_pb2
void define_lidar2d_pb2(nb::module_ &m);

}  // namespace tolvar::serialization::protobuf
