#pragma once

#include "support/python.hpp"

namespace tolvar::serialization {

// tolvar.serialization
void define_package(nb::module_ &m);

}  // namespace tolvar::serialization
