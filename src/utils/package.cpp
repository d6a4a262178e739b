#include "utils/package.hpp"

#include "support/module_tree.hpp"

namespace tolvar::utils {

void define_package(nb::module_ &m) {
    support::require("tolvar.utils.rate_limiter");
}

}  // namespace tolvar::utils
