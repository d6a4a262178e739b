#pragma once

#include "support/python.hpp"

namespace tolvar::utils {

// tolvar.utils
void define_package(nb::module_ &m);

}  // namespace tolvar::utils
