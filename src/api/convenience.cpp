#include "api/convenience.hpp"

#include "support/module_tree.hpp"

namespace tolvar::api {

void define_convenience(nb::module_ &m) {
    support::require("tolvar.api.publisher");
    support::require("tolvar.api.subscriber");
    support::require("tolvar.api.service");
}

}  // namespace tolvar::api
