#pragma once

#include "support/python.hpp"

namespace tolvar::serialization {

// tolvar.serialization.protobuf_generic
void define_protobuf_generic(nb::module_ &m);

}  // namespace tolvar::serialization
