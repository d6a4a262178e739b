#include "utils/package.hpp"

#include "support/module_tree.hpp"

namespace tolvar::utils {

void define_package(nb::module_ &m) {
    namespace s = tolvar::support;
    s::bind_from(m, "tolvar.utils.rate_limiter",
                 {"RateLimiter", "AdaptiveRateLimiter", "PeriodicExecutor"});
    s::set_all(m, {"RateLimiter", "AdaptiveRateLimiter", "PeriodicExecutor"});
}

}  // namespace tolvar::utils
