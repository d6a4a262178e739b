#include "utils/rate_limiter.hpp"

#include "support/module_tree.hpp"

namespace tolvar::utils {

void define_rate_limiter(nb::module_ &m) {
}

}  // namespace tolvar::utils
