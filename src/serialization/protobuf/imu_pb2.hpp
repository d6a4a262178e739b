#pragma once

#include "support/python.hpp"

namespace tolvar::serialization::protobuf {

// tolvar.serialization.protobuf.imu_pb2
void define_imu_pb2(nb::module_ &m);

}  // namespace tolvar::serialization::protobuf
