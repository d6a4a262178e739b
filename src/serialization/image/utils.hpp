#pragma once

#include "support/python.hpp"

namespace tolvar::serialization::image {

// tolvar.serialization.image.utils
void define_utils(nb::module_ &m);

}  // namespace tolvar::serialization::image
