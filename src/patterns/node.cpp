#include "patterns/node.hpp"

#include "support/module_tree.hpp"

namespace tolvar::patterns {

void define_node(nb::module_ &m) {
}

}  // namespace tolvar::patterns
