#include "serialization/image/package.hpp"

#include "support/module_tree.hpp"

namespace tolvar::serialization::image {

void define_package(nb::module_ &m) {
    m.attr("__doc__") =
        "Image serialization with protobuf and timestamp support: colour (R, G, B or "
        "B, G, R), grayscale and depth images.";
    support::bind_from(m, "tolvar.serialization.image.depth", {"deserialize_depth", "serialize_depth"});
    support::bind_from(m, "tolvar.serialization.image.rgb", {"deserialize_image", "serialize_image"});
    support::set_all(m, {"serialize_image", "deserialize_image", "serialize_depth", "deserialize_depth"});
}

}  // namespace tolvar::serialization::image
