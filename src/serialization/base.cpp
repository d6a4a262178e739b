#include "serialization/base.hpp"

#include "support/module_tree.hpp"

namespace tolvar::serialization {

void define_base(nb::module_ &m) {
}

}  // namespace tolvar::serialization
