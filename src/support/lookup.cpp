/*
 * Resolves a module's attribute or a global name at the moment of the call, reading sys.modules,
 * the module namespace and the builtins, and turns every miss into the Python exception the
 * equivalent Python code would raise.
 */
#include "support/lookup.hpp"

namespace tolvar::support {

nb::object module_attr(const char *module, const char *name) {
    return module_attr(nb::str(module), nb::str(name));
}

nb::object module_attr(nb::handle module, nb::handle name) {
    PyObject *loaded = PyDict_GetItemWithError(PyImport_GetModuleDict(), module.ptr());
    // A None entry in sys.modules is not used as a module; it falls through to PyImport_Import
    // like an absent one.
    if (loaded && loaded != Py_None) {
        PyObject *value = PyObject_GetAttr(loaded, name.ptr());
        if (!value)
            throw nb::python_error();
        return nb::steal(value);
    }
    if (PyErr_Occurred())
        throw nb::python_error();
    nb::module_ imported = nb::steal<nb::module_>(PyImport_Import(module.ptr()));
    if (!imported.is_valid())
        throw nb::python_error();
    return imported.attr(name);
}

nb::object module_global(nb::handle module_dict, const char *name) {
    PyObject *v = PyDict_GetItemString(module_dict.ptr(), name);
    if (v)
        return nb::borrow(v);
    v = PyDict_GetItemString(PyEval_GetBuiltins(), name);
    if (v)
        return nb::borrow(v);
    // Same message text as Python's own NameError for an unknown global.
    PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
    throw nb::python_error();
}

}  // namespace tolvar::support
