/*
 * Fills the tolvar.serialization.image package: it sets the package's docstring, then re-exports
 * the encode and decode functions of its rgb and depth modules.
 */
#include "serialization/image/package.hpp"

#include "support/module_tree.hpp"

namespace tolvar::serialization::image {

void define_package(nb::module_ &m) {
    m.attr("__doc__") =
        "Image serialization with protobuf and timestamp support: colour (R, G, B or "
        "B, G, R), grayscale and depth images.";
    support::Exports(m)
        .from("tolvar.serialization.image.rgb", {"serialize_image", "deserialize_image"})
        .from("tolvar.serialization.image.depth", {"serialize_depth", "deserialize_depth"});
}

}  // namespace tolvar::serialization::image
