/*
 * Defines the tolvar.utils package, whose exports are the three pacing classes taken from
 * tolvar.utils.rate_limiter.
 */
#include "utils/package.hpp"

#include "support/module_tree.hpp"

namespace tolvar::utils {

void define_package(nb::module_ &m) {
    support::Exports(m).from("tolvar.utils.rate_limiter",
                             {"RateLimiter", "AdaptiveRateLimiter", "PeriodicExecutor"});
}

}  // namespace tolvar::utils
