#include "api/subscriber.hpp"

#include "support/module_tree.hpp"

namespace tolvar::api {

void define_subscriber(nb::module_ &m) {
    support::require("tolvar.serialization");
}

}  // namespace tolvar::api
