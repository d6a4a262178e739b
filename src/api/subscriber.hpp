#pragma once

#include "support/python.hpp"

namespace tolvar::api {

// tolvar.api.subscriber
void define_subscriber(nb::module_ &m);

}  // namespace tolvar::api
