#include "support/lookup.hpp"

namespace tolvar::support {

nb::object module_attr(const char *module, const char *name) {
    return nb::module_::import_(module).attr(name);
}

}  // namespace tolvar::support

namespace tolvar::support {

nb::object module_global(nb::handle module_dict, const char *name) {
    PyObject *v = PyDict_GetItemString(module_dict.ptr(), name);
    if (v)
        return nb::borrow(v);
    v = PyDict_GetItemString(PyEval_GetBuiltins(), name);
    if (v)
        return nb::borrow(v);
    PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
    throw nb::python_error();
}

}  // namespace tolvar::support
