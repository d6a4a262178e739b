#pragma once

#include "support/python.hpp"

namespace tolvar::core {

// tolvar.core.config: the ZenohConfig record.
void define_config(nb::module_ &m);

// The ZenohConfig class (valid once tolvar.core.config is loaded).
nb::handle zenoh_config_class() noexcept;

}  // namespace tolvar::core
