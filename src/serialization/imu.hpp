#pragma once

#include "support/python.hpp"

namespace tolvar::serialization {

// tolvar.serialization.imu
void define_imu(nb::module_ &m);

}  // namespace tolvar::serialization
