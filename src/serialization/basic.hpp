#pragma once

#include "support/python.hpp"

namespace tolvar::serialization {

// tolvar.serialization.basic
void define_basic(nb::module_ &m);

}  // namespace tolvar::serialization
