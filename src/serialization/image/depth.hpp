#pragma once

#include "support/python.hpp"

namespace tolvar::serialization::image {

// tolvar.serialization.image.depth
void define_depth(nb::module_ &m);

}  // namespace tolvar::serialization::image
