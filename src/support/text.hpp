// Python text as C++ text. Every conversion of a Python object into C++ text
// goes through here (tools/check-bindings.py fails on one made elsewhere):
//
// - `text_of` for what a person reads (a log record, an exception's message,
//   an error reply): any object, and any str, becomes UTF-8, so a message is
//   never lost to the text it carries;
// - `error_text_of` for an error in hand, whose text is all there is to say;
// - `utf8_of` for data that must be valid UTF-8 as it stands (a dtype's type
//   text, the digits of an int): it fails where str.encode() would.
#pragma once

#include "support/python.hpp"

namespace tolvar::support {

// str(value) as UTF-8; characters UTF-8 cannot hold (lone surrogates, as
// os.fsdecode makes of a file name that is not UTF-8) are written as backslash
// escapes instead of failing the message they go into. Raises what str()
// raises.
std::string text_of(nb::handle value);

// text_of(error) for an exception object; "<unprintable exception>" when
// str() itself fails (that failure is dropped, not raised). A KeyboardInterrupt
// or other BaseException raised meanwhile, as by a signal's handler that str()
// runs, is raised.
std::string error_text_of(nb::handle error);

// The UTF-8 of the str `text`, strictly: a lone surrogate raises
// UnicodeEncodeError, as str.encode() does. The view lives as long as `text`.
inline std::string_view utf8_of(nb::handle text) {
    Py_ssize_t size = 0;
    const char *data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
    if (!data)
        throw nb::python_error();
    return {data, static_cast<std::size_t>(size)};
}

}  // namespace tolvar::support
