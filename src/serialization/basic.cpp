#include "serialization/basic.hpp"

#include "support/module_tree.hpp"

namespace tolvar::serialization {

void define_basic(nb::module_ &m) {
}

}  // namespace tolvar::serialization
