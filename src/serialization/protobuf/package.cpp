/*
 * Defines the protobuf package module, which adds nothing of its own.
 */
#include "serialization/protobuf/package.hpp"

#include "support/module_tree.hpp"

namespace tolvar::serialization::protobuf {

void define_package(nb::module_ &m) {
}

}  // namespace tolvar::serialization::protobuf
