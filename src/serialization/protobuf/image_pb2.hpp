#pragma once

#include "support/python.hpp"

namespace tolvar::serialization::protobuf {

// tolvar.serialization.protobuf.image_pb2
void define_image_pb2(nb::module_ &m);

}  // namespace tolvar::serialization::protobuf
