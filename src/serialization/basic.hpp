// tolvar.serialization.basic: JSON, pickle, 8-byte number and text payloads.
//
// Names: serialize_json, deserialize_json, serialize_pickle,
// deserialize_pickle, serialize_float, deserialize_float, serialize_int,
// deserialize_int, serialize_string, deserialize_string; json, pickle, struct
// and Any, as a Python module's imports would bind them.
//
// serialize_json(data)
//   json.dumps(data) with default options, as UTF-8 bytes (ASCII escapes).
//   Raises TypeError "Object of type X is not JSON serializable", ValueError
//   "Circular reference detected", RecursionError past the nesting limit.
// deserialize_json(data)
//   json.loads of the bytes, decoded as strict UTF-8. Raises
//   UnicodeDecodeError and json.JSONDecodeError.
// serialize_pickle(data)
//   pickle.dumps(data, protocol=pickle.HIGHEST_PROTOCOL); raises what pickling
//   raises.
// deserialize_pickle(data)
//   The value of a pickle from outside the process: only builtin values,
//   NumPy arrays, scalars and dtypes and the standard library's value types
//   are rebuilt, unless TOLVAR_PICKLE_ALLOW (read at each call) trusts more
//   modules (comma-separated prefixes, or "*" for all). Raises
//   pickle.UnpicklingError for any other global and for data beyond the
//   loader's limits (nesting, expansion, sizes); a malformed stream raises
//   what pickle.loads would (UnpicklingError, EOFError, ValueError, ...).
// serialize_float(value), serialize_int(value)
//   8 bytes in host byte order, struct formats "=d" and "=q". Raise
//   struct.error for a value the format refuses (no number, an int out of
//   range).
// deserialize_float(data), deserialize_int(data)
//   The number of exactly 8 bytes. Raise struct.error "unpack requires a
//   buffer of 8 bytes" for any other length, TypeError for no bytes-like.
// serialize_string(value, encoding="utf-8"), deserialize_string(data,
// encoding="utf-8")
//   value.encode(encoding) and data.decode(encoding), strict: raise what
//   those raise (UnicodeError, LookupError for an unknown encoding).
#pragma once

#include "support/python.hpp"

namespace tolvar::serialization {

// tolvar.serialization.basic
void define_basic(nb::module_ &m);

// The module's functions as the automatic codec and the numeric-array record
// call them natively. Everything here needs the GIL and reports failures as
// nb::python_error carrying the Python exception that the corresponding
// Python facility (pickle, str) would raise. JSON text is json_text.hpp's,
// bytes and 8-byte numbers bytes.hpp's.
namespace basic {

enum Fn {
    SerializeJson,
    DeserializeJson,
    SerializePickle,
    DeserializePickle,
    SerializeFloat,
    DeserializeFloat,
    SerializeInt,
    DeserializeInt,
    SerializeString,
    DeserializeString,
    FnCount
};

// The function object bound under that name in tolvar.serialization.basic
// (borrowed; null before the module has loaded). Callers that look the name up
// at call time compare against it to take the native path.
PyObject *function(Fn fn) noexcept;

// The name it is bound under ("serialize_json", ...).
const char *name(Fn fn) noexcept;

// pickle.dumps(value, protocol=pickle.HIGHEST_PROTOCOL).
nb::object dump_pickle(nb::handle value);

// value.encode("utf-8"): normally bytes, but a str subclass may return
// anything from its own encode().
nb::object encode_text(nb::handle value);

}  // namespace basic
}  // namespace tolvar::serialization
