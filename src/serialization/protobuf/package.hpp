#pragma once

#include "support/python.hpp"

namespace tolvar::serialization::protobuf {

// tolvar.serialization.protobuf
void define_package(nb::module_ &m);

}  // namespace tolvar::serialization::protobuf
