#include "serialization/image/depth.hpp"

#include "support/module_tree.hpp"

namespace tolvar::serialization::image {

void define_depth(nb::module_ &m) {
    support::require("tolvar.serialization.protobuf.image_pb2");
    support::require("tolvar.serialization.image.utils");
}

}  // namespace tolvar::serialization::image
