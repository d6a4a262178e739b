#pragma once

#include "support/python.hpp"

namespace tolvar::utils {

// tolvar.utils.rate_limiter
void define_rate_limiter(nb::module_ &m);

}  // namespace tolvar::utils
