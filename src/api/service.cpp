#include "api/service.hpp"

#include "support/module_tree.hpp"

namespace tolvar::api {

void define_service(nb::module_ &m) {
    support::require("tolvar.serialization");
}

}  // namespace tolvar::api
