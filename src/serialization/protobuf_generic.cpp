#include "serialization/protobuf_generic.hpp"

#include "support/module_tree.hpp"

namespace tolvar::serialization {

void define_protobuf_generic(nb::module_ &m) {
}

}  // namespace tolvar::serialization
