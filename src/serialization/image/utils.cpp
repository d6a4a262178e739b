#include "serialization/image/utils.hpp"

#include "support/module_tree.hpp"

namespace tolvar::serialization::image {

void define_utils(nb::module_ &m) {
    support::require("tolvar.serialization.protobuf.image_pb2");
}

}  // namespace tolvar::serialization::image
