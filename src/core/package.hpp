#pragma once

#include "support/python.hpp"

namespace tolvar::core {

// The package tolvar.core: the configuration record and the session functions.
void define_package(nb::module_ &m);

}  // namespace tolvar::core
