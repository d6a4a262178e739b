#include "api/publisher.hpp"

#include "support/module_tree.hpp"

namespace tolvar::api {

void define_publisher(nb::module_ &m) {
    support::require("tolvar.serialization");
    support::require("tolvar.utils");
}

}  // namespace tolvar::api
