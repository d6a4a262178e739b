#pragma once

#include "support/python.hpp"

namespace tolvar::api {

// tolvar.api.convenience
void define_convenience(nb::module_ &m);

}  // namespace tolvar::api
