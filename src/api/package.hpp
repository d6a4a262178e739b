#pragma once

#include "support/python.hpp"

namespace tolvar::api {

// tolvar.api
void define_package(nb::module_ &m);

}  // namespace tolvar::api
