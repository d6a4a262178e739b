#pragma once

#include "support/python.hpp"

namespace tolvar::serialization::image {

// tolvar.serialization.image
void define_package(nb::module_ &m);

}  // namespace tolvar::serialization::image
