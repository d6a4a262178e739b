// tolvar.serialization.lidar: one 2-D lidar scan as a LidarScan2D message.
//
// Names: serialize_lidar_2d, deserialize_lidar_2d; Any, Dict, np and
// lidar2d_pb2, the last two looked up in the module at each call.
//
// serialize_lidar_2d(data)
//   `data` is a mapping: "ranges" and "angles" (required, written as
//   float32), "qualities" (when not None and not empty), "timestamp" (integer
//   nanoseconds, when not None) and the scan parameters "angle_min",
//   "angle_max", "angle_increment", "time_increment", "scan_time",
//   "range_min", "range_max" (when present, as float32). Raises KeyError for
//   missing ranges or angles, TypeError or ValueError for values that are
//   no numbers, and what the message raises for values it cannot hold.
// deserialize_lidar_2d(data)
//   A dict of float32 arrays "ranges" and "angles", a uint8 array
//   "qualities" when there are any (a value above 255 reads as 255),
//   "timestamp" and the scan parameters (floats) that are set. Raises
//   google.protobuf.message.DecodeError for bytes that are no LidarScan2D.
#pragma once

#include "support/python.hpp"

namespace tolvar::serialization {

// tolvar.serialization.lidar
void define_lidar(nb::module_ &m);

}  // namespace tolvar::serialization
