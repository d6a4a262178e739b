#pragma once

#include "support/python.hpp"

namespace tolvar::patterns {

// tolvar.patterns
void define_package(nb::module_ &m);

}  // namespace tolvar::patterns
