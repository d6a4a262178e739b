#pragma once

#include "support/python.hpp"

namespace tolvar::api {

// tolvar.api.service
void define_service(nb::module_ &m);

}  // namespace tolvar::api
