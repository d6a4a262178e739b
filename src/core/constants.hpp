#pragma once

#include "support/python.hpp"

namespace tolvar::core {

// tolvar.core.constants: the UNSET marker.
void define_constants(nb::module_ &m);

// The one UNSET object (valid once tolvar.core.constants is loaded); codec
// arguments compare against it by identity.
PyObject *unset() noexcept;

}  // namespace tolvar::core
