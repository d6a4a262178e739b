#pragma once

#include "support/python.hpp"

#include <cstddef>

namespace tolvar::serialization {

// tolvar.serialization.base
void define_base(nb::module_ &m);

// The automatic codec for callers in C++ (the endpoints' hot path). Both need
// the GIL, look their encoders up at call time exactly as the Python
// functions do, and report failures as nb::python_error carrying the Python
// exception the Python functions would raise.

// serialize_auto(value): the type-tagged payload of `value` as a new bytes
// object (empty bytes for None).
nb::object serialize_auto(nb::handle value);

// deserialize_auto of the `size` bytes at `data`: the decoded value, or None
// when `size` is 0. `data` may be a borrowed buffer (a Zenoh payload, say):
// it is read during the call only, and nothing returned refers to it.
nb::object deserialize_auto(const char *data, std::size_t size);

// deserialize_auto(data) for an exact bytes object: what the Python function
// returns for it, so an array record comes back as a read-only view into
// `data` instead of a copy.
nb::object deserialize_auto_bytes(nb::handle data);

// The Python function objects bound as serialize_auto / deserialize_auto in
// tolvar.serialization.base (borrowed; null before that module has loaded).
// An endpoint whose codec is one of these may call the native functions above
// instead.
nb::handle serialize_auto_function() noexcept;
nb::handle deserialize_auto_function() noexcept;

}  // namespace tolvar::serialization
