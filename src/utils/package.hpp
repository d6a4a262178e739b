// tolvar.utils: pacing.
//
// Exports (its __all__): RateLimiter, AdaptiveRateLimiter, PeriodicExecutor
// (from rate_limiter).
#pragma once

#include "support/python.hpp"

namespace tolvar::utils {

// tolvar.utils
void define_package(nb::module_ &m);

}  // namespace tolvar::utils
