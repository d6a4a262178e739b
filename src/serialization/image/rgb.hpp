#pragma once

#include "support/python.hpp"

namespace tolvar::serialization::image {

// tolvar.serialization.image.rgb
void define_rgb(nb::module_ &m);

}  // namespace tolvar::serialization::image
