// tolvar.serialization.image: the colour, grey and depth image codecs.
//
// Exports (its __all__): serialize_image, deserialize_image (from rgb),
// serialize_depth, deserialize_depth (from depth). Its modules: rgb, depth,
// and utils, the pieces both codecs look up at call time.
#pragma once

#include "support/python.hpp"

namespace tolvar::serialization::image {

// tolvar.serialization.image
void define_package(nb::module_ &m);

}  // namespace tolvar::serialization::image
