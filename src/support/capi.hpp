// The C-API idioms every module uses, written once: a new reference taken
// over or the pending error thrown, an error raised with a text, Python's
// truth test, comparison, membership and length, names interned for good and
// references held for the life of the process.
//
// Each helper needs the GIL and throws nb::python_error carrying the Python
// exception that the C API set, the one the equivalent Python expression
// would raise.
#pragma once

#include "support/python.hpp"

#include <cstdint>
#include <utility>

namespace tolvar::support {

// Takes over a new reference from the C API; throws the pending Python error
// when it is null.
inline nb::object checked(PyObject *result) {
    if (!result)
        throw nb::python_error();
    return nb::steal(result);
}

// Sets `type` with `text` (UTF-8; bytes that do not decode are replaced) and
// throws it as nb::python_error.
[[noreturn]] void raise(PyObject *type, std::string_view text);

// bool(value): the truth test of Python, the one tolvar uses; nb::bool_ only
// makes True and False. nb::bool_(x.attr(...)) is not a truth test: it casts,
// and gives false for any true value that is not True itself.
inline bool is_true(nb::handle value) {
    int r = PyObject_IsTrue(value.ptr());
    if (r < 0)
        throw nb::python_error();
    return r == 1;
}

// `a <op> b` tested for truth, op being Py_LT, Py_EQ, ... (PyObject_RichCompareBool).
bool compare(nb::handle a, nb::handle b, int op);

// `key in container`.
bool contains(nb::handle container, nb::handle key);

// len(value).
Py_ssize_t length_of(nb::handle value);

// list(iterable): a new list, taken in one step under the GIL (a snapshot of
// a collection that other threads change).
nb::list list_of(nb::handle iterable);

// The C number of a Python number, as PyFloat_AsDouble and PyLong_AsLongLong
// convert it.
double as_double(nb::handle value);
std::int64_t as_int64(nb::handle value);

// The interned str of `text`, kept for the life of the process.
PyObject *interned(const char *text);

// An attribute or method name as an interned str, made the first time it is
// used and kept for the life of the process, so that a path run for every
// message never builds it again. Declared at namespace scope:
//
//     const support::InternedName kTopic("topic");
//     attr_of(self, kTopic);
class InternedName {
public:
    constexpr explicit InternedName(const char *text) : text_(text) {}
    PyObject *ptr() const {
        if (!object_)
            object_ = interned(text_);
        return object_;
    }
    operator nb::handle() const { return ptr(); }
    const char *text() const { return text_; }

private:
    const char *text_;
    mutable PyObject *object_ = nullptr;
};

// getattr(target, name) for an interned name.
nb::object attr_of(nb::handle target, nb::handle name);

// setattr(target, name, value) for an interned name.
void set_attr(nb::handle target, nb::handle name, nb::handle value);

// obj.<name>(*args): a Python method call (overrides and patches apply)
// through the vectorcall protocol, with no bound method made.
template <class... Args>
nb::object call_method(nb::handle obj, nb::handle name, const Args &...args) {
    PyObject *argv[] = {obj.ptr(), nb::handle(args).ptr()...};
    return checked(PyObject_VectorcallMethod(name.ptr(), argv, (1 + sizeof...(Args)) | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                             nullptr));
}

// The same with the last len(kwnames) of `args` passed by keyword, named by
// the tuple of interned names `kwnames`.
template <class... Args>
nb::object call_method_kw(nb::handle obj, nb::handle name, nb::handle kwnames, const Args &...args) {
    PyObject *argv[] = {obj.ptr(), nb::handle(args).ptr()...};
    std::size_t positional = 1 + sizeof...(Args) - static_cast<std::size_t>(PyTuple_GET_SIZE(kwnames.ptr()));
    return checked(PyObject_VectorcallMethod(name.ptr(), argv, positional | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                             kwnames.ptr()));
}

// A Python object held for the life of the process: it is never released,
// since static destructors run once the interpreter is gone, and never freed
// under a use that finalization reaches (a finaliser, an exit hook). Every
// static that keeps a Python object is one (tools/check-bindings.py refuses a
// raw pointer, handle or object there). Set while a module loads; a retried
// import replaces the object.
struct ProcessLifetimeRef {
    PyObject *ptr = nullptr;
    void set(nb::object value) {
        PyObject *old = ptr;
        ptr = value.release().ptr();
        Py_XDECREF(old);
    }
    nb::handle get() const { return ptr; }
    static ProcessLifetimeRef of(nb::object value) {
        ProcessLifetimeRef ref;
        ref.set(std::move(value));
        return ref;
    }
};

// Keeps `object` alive until the process ends, never to be freed: for Zenoh
// objects whose release must not run in this process (a session's release
// closes it, waiting up to Zenoh's time-out; after a fork, it would reach a
// runtime that the child does not have).
inline void keep_for_good(nb::handle object) noexcept { Py_XINCREF(object.ptr()); }

}  // namespace tolvar::support
