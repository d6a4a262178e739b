// JSON text for the JSON payload kind: written natively, character for
// character what json.dumps writes with its default options (", " and ": "
// separators, ASCII escapes, float repr, NaN/Infinity); read through the json
// module's own C scanner, with json.loads' errors.
//
// Everything here needs the GIL and throws nb::python_error carrying the
// exception json would raise.
//
// A helper of tolvar.serialization's basic and base modules, not a module.
#pragma once

#include "support/python.hpp"

#include <cstddef>
#include <string>

namespace tolvar::serialization::json_text {

// Appends json.dumps(value) with default options, as ASCII, to `out`. Raises
// TypeError "Object of type X is not JSON serializable", ValueError "Circular
// reference detected", RecursionError past the nesting limit.
void append(std::string &out, nb::handle value);

// json.loads of the `size` bytes at `data` decoded as strict UTF-8 first:
// UnicodeDecodeError for bytes that are no UTF-8 (an encoded surrogate
// among them), before any parsing; then json.JSONDecodeError.
nb::object parse(const char *data, std::size_t size);

// json.loads(text) for a str. Raises json.JSONDecodeError.
nb::object parse_text(nb::handle text);

// Takes the scanner and JSONDecodeError from the json module; run as
// tolvar.serialization.basic loads.
void init(nb::handle json_module);

}  // namespace tolvar::serialization::json_text
