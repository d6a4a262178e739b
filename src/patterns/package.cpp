#include "patterns/package.hpp"

#include "support/module_tree.hpp"

namespace tolvar::patterns {

void define_package(nb::module_ &m) {
    support::require("tolvar.patterns.node");
    support::require("tolvar.patterns.manager");
}

}  // namespace tolvar::patterns
