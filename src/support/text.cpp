#include "support/text.hpp"

#include "support/capi.hpp"

namespace tolvar::support {

std::string text_of(nb::handle value) {
    nb::object text = checked(PyObject_Str(value.ptr()));
    nb::object utf8 = checked(PyUnicode_AsEncodedString(text.ptr(), "utf-8", "backslashreplace"));
    return std::string(PyBytes_AS_STRING(utf8.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(utf8.ptr())));
}

std::string error_text_of(nb::handle error) {
    try {
        return text_of(error);
    } catch (nb::python_error &e) {
        // str() runs the pending signal handlers first: their exception
        // (KeyboardInterrupt, SystemExit) is the program's, not a failure of
        // the text.
        if (!e.matches(PyExc_Exception))
            throw;
        return "<unprintable exception>";
    }
}

}  // namespace tolvar::support
