// tolvar.core.constants: the marker of an argument left out.
//
// Names: UNSET (the only export), _UnsetType.
//
// UNSET
//   The one _UnsetType instance: an endpoint's codec argument left at UNSET
//   selects the automatic codec, where None means no codec (raw bytes).
//   Compared by identity; false in a truth test; copy and deepcopy return it;
//   its repr is <UNSET>.
#pragma once

#include "support/python.hpp"

namespace tolvar::core {

// tolvar.core.constants: the UNSET marker.
void define_constants(nb::module_ &m);

// The one UNSET object (valid once tolvar.core.constants is loaded); codec
// arguments compare against it by identity.
PyObject *unset() noexcept;

}  // namespace tolvar::core
