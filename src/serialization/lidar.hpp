#pragma once

#include "support/python.hpp"

namespace tolvar::serialization {

// tolvar.serialization.lidar
void define_lidar(nb::module_ &m);

}  // namespace tolvar::serialization
