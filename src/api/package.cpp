#include "api/package.hpp"

#include "support/module_tree.hpp"

namespace tolvar::api {

void define_package(nb::module_ &m) {
    support::require("tolvar.api.publisher");
    support::require("tolvar.api.subscriber");
    support::require("tolvar.api.service");
    support::require("tolvar.api.convenience");
}

}  // namespace tolvar::api
