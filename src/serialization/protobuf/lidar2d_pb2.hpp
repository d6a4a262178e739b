#pragma once

#include "support/python.hpp"

namespace tolvar::serialization::protobuf {

// tolvar.serialization.protobuf.lidar2d_pb2
void define_lidar2d_pb2(nb::module_ &m);

}  // namespace tolvar::serialization::protobuf
