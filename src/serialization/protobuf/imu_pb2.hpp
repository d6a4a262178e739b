// tolvar.serialization.protobuf.imu_pb2: the IMU messages, as protobuf's
// Python code generator would emit them for proto/imu.proto (package
// tolvar.serialization), registered in the default descriptor pool.
//
// Names: DESCRIPTOR (the file), IMUData, IMUBatch; the generator's own module
// globals (_descriptor, _builder, _sym_db, ...).
//
// IMUData      packed float acc, gyro, quat (w, x, y, z), mag; optional
//              timestamp_ns.
// IMUBatch     repeated IMUData samples.
//
// Loading raises what protobuf's runtime version check raises when the
// installed runtime cannot run code generated for protobuf 6.31.1.
#pragma once

#include "support/python.hpp"

namespace tolvar::serialization::protobuf {

// tolvar.serialization.protobuf.imu_pb2
void define_imu_pb2(nb::module_ &m);

}  // namespace tolvar::serialization::protobuf
