#include "serialization/numpy_serializer.hpp"

#include "support/module_tree.hpp"

namespace tolvar::serialization {

void define_numpy_serializer(nb::module_ &m) {
}

}  // namespace tolvar::serialization
