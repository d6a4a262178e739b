// tolvar.serialization.numpy_serializer: the numeric-array record.
//
// Names: serialize_numpy, deserialize_numpy, serialize_numpy_with_metadata,
// deserialize_numpy_with_metadata; np, struct, zlib and pickle, as a Python
// module's imports would bind them.
//
// The record: a flag byte (1 when the elements are zlib-compressed), the
// dimension count, each size as an unsigned 32-bit integer in host byte
// order, the length of dtype.str and dtype.str itself, then the elements in
// C order. Records come from the network: every length is checked before it
// is read, and a compressed stream may not inflate beyond what the header
// announces.
//
// serialize_numpy(array, compress=False, compression_level=1)
//   The record of `array` (any object with the ndarray attributes it uses).
//   Raises ValueError for an array of Python objects (its bytes would be
//   addresses), struct.error for a shape or type text the record cannot
//   hold, and zlib's error for a bad compression level.
// deserialize_numpy(data)
//   The array of one record: a read-only view into `data` when it is an
//   exact bytes object, else a copy (writable when `data` is). Raises
//   ValueError "Invalid serialized data: ...", "Invalid number of dimensions:
//   N" (0 or above 32), "Failed to reconstruct array: ..." (an unknown dtype,
//   or "Data size mismatch: expected N, got M") and "Failed to decompress
//   data: ..."; UnicodeDecodeError for a non-ASCII type text; TypeError for
//   no bytes-like.
// serialize_numpy_with_metadata(array, metadata=None, compress=False)
//   The pickled `metadata` behind its unsigned 32-bit length (0 when
//   metadata is false), then the record of `array` (zlib level 1). Raises
//   what serialize_numpy and pickling raise.
// deserialize_numpy_with_metadata(data)
//   (array, metadata): the metadata unpickled with the restrictions of
//   deserialize_pickle, None when absent. Raises struct.error for fewer than
//   4 bytes, and what deserialize_numpy and deserialize_pickle raise.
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
