#pragma once

#include "support/python.hpp"

namespace tolvar::serialization {

// tolvar.serialization.numpy_serializer
void define_numpy_serializer(nb::module_ &m);

}  // namespace tolvar::serialization
