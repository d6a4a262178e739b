#pragma once

#include "support/python.hpp"

#include <cstddef>
#include <string_view>

namespace tolvar::serialization {

// tolvar.serialization.numpy_serializer
void define_numpy_serializer(nb::module_ &m);

// The numeric-array record, shared with the automatic codec. Needs the GIL
// (released inside around copies and zlib); failures are nb::python_error.
namespace numpy_record {

enum Fn { SerializeNumpy, DeserializeNumpy, FnCount };

// The function object bound under that name in
// tolvar.serialization.numpy_serializer (borrowed; null before it loads).
PyObject *function(Fn fn) noexcept;

// isinstance(value, numpy.ndarray).
bool is_array(nb::handle value);

// An array the automatic codec sends as an image: 2 or 3 dimensions of
// dtype uint8. `array` must satisfy is_array.
bool is_image(nb::handle array);

// `prefix` followed by the record of `array` (serialize_numpy), in one new
// bytes object. `level` is used only when `compress` is true.
nb::object encode(nb::handle array, bool compress, nb::handle level, std::string_view prefix);

// deserialize_numpy of the `size` bytes at `data`. When `owner` is an exact
// bytes object whose buffer ends where the record ends, the array views it
// without a copy (read-only); otherwise the elements are copied, into a
// writable buffer when `writable`, and the data pointer is not kept.
nb::object decode(const char *data, std::size_t size, nb::handle owner, bool writable = false);

}  // namespace numpy_record
}  // namespace tolvar::serialization
