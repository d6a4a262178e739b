#pragma once

#include "support/python.hpp"

namespace tolvar::serialization {

// tolvar.serialization.base
void define_base(nb::module_ &m);

}  // namespace tolvar::serialization
