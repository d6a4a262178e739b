#include "patterns/manager.hpp"

#include "support/module_tree.hpp"

namespace tolvar::patterns {

void define_manager(nb::module_ &m) {
    support::require("tolvar.api.publisher");
    support::require("tolvar.api.subscriber");
    support::require("tolvar.api.service");
}

}  // namespace tolvar::patterns
