#include "serialization/image/rgb.hpp"

#include "support/module_tree.hpp"

namespace tolvar::serialization::image {

void define_rgb(nb::module_ &m) {
    support::require("tolvar.serialization.protobuf.image_pb2");
    support::require("tolvar.serialization.image.utils");
}

}  // namespace tolvar::serialization::image
