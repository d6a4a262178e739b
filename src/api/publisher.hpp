#pragma once

#include "support/python.hpp"

namespace tolvar::api {

// tolvar.api.publisher
void define_publisher(nb::module_ &m);

}  // namespace tolvar::api
