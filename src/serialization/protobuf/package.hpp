// tolvar.serialization.protobuf: the message schemas of the sensor codecs.
//
// Exports nothing itself (no __all__). Its modules image_pb2, imu_pb2 and
// lidar2d_pb2 are what protobuf's code generator would make of proto/*.proto.
#pragma once

#include "support/python.hpp"

namespace tolvar::serialization::protobuf {

// tolvar.serialization.protobuf
void define_package(nb::module_ &m);

}  // namespace tolvar::serialization::protobuf
