/*
 * Out-of-line C-API wrappers: each calls one CPython function and turns its error signal (null,
 * negative, or -1 with an error set) into a thrown nb::python_error carrying the pending
 * exception.
 */
#include "support/capi.hpp"

namespace tolvar::support {

void raise(PyObject *type, std::string_view text) {
    nb::object message = nb::steal(
        PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
    // If building the message fails, that error is thrown instead of `type`.
    if (!message.is_valid())
        throw nb::python_error();
    PyErr_SetObject(type, message.ptr());
    throw nb::python_error();
}

bool compare(nb::handle a, nb::handle b, int op) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
    if (r < 0)
        throw nb::python_error();
    return r == 1;
}

bool contains(nb::handle container, nb::handle key) {
    int r = PySequence_Contains(container.ptr(), key.ptr());
    if (r < 0)
        throw nb::python_error();
    return r == 1;
}

Py_ssize_t length_of(nb::handle value) {
    Py_ssize_t length = PyObject_Length(value.ptr());
    if (length < 0)
        throw nb::python_error();
    return length;
}

nb::list list_of(nb::handle iterable) {
    // checked takes over the new reference, and release hands it to nb::steal<nb::list> with no
    // change of count.
    return nb::steal<nb::list>(checked(PySequence_List(iterable.ptr())).release());
}

double as_double(nb::handle value) {
    double v = PyFloat_AsDouble(value.ptr());
    // -1.0 is also a valid value, so only a pending error marks a failure.
    if (v == -1.0 && PyErr_Occurred())
        throw nb::python_error();
    return v;
}

std::int64_t as_int64(nb::handle value) {
    long long v = PyLong_AsLongLong(value.ptr());
    // -1 is a valid integer too, so PyErr_Occurred separates it from a failure.
    if (v == -1 && PyErr_Occurred())
        throw nb::python_error();
    return v;
}

PyObject *interned(const char *text) {
    PyObject *name = PyUnicode_InternFromString(text);
    // The new reference is returned to the caller and never released here.
    if (!name)
        throw nb::python_error();
    return name;
}

nb::object attr_of(nb::handle target, nb::handle name) {
    return checked(PyObject_GetAttr(target.ptr(), name.ptr()));
}

void set_attr(nb::handle target, nb::handle name, nb::handle value) {
    if (PyObject_SetAttr(target.ptr(), name.ptr(), value.ptr()) != 0)
        throw nb::python_error();
}

}  // namespace tolvar::support
