// inspect.signature for the functions and methods that nanobind makes.
#pragma once

#include "support/python.hpp"

namespace tolvar::support {

// nanobind's function objects describe their parameters only through their own
// `__nb_signature__`, which inspect does not read, so every function, method
// and class of the module would answer inspect.signature with "not
// supported". This gives nanobind's function, method and bound-method types a
// read-only `__signature__`, an inspect.Signature built from that description
// when it is asked for: parameter names, kinds and default objects as the
// binding declares them (annotations are the stubs' business). Calls never
// read it. nanobind shares these types with any other nanobind extension of
// the same ABI in the process, whose functions gain the same. Called once
// while the module loads.
void install_signatures();

}  // namespace tolvar::support
