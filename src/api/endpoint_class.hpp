// The Python-level pieces of the endpoint classes (Publisher, Subscriber,
// Service and their subclasses): the C++ state behind their fields, the field
// properties, the context manager and finaliser. A helper of tolvar.api's
// endpoint modules, not a module.
#pragma once

#include "support/capi.hpp"
#include "support/python.hpp"

#include <initializer_list>
#include <new>

namespace tolvar::api {

// Adds `__del__`, `__enter__` (returns self) and `__exit__` (calls
// self.shutdown(), lets the exception go on) to a class namespace. `__del__`
// calls self.shutdown(), then `release(self)`, which drops the endpoint's
// references to Zenoh objects: freeing one lets the GIL go, and the exit
// waits for that only inside a call (support/exit.hpp), not in the rest of
// the endpoint's deallocation. Once the program's exit has begun it does
// nothing: the exit shuts every endpoint down, and a finaliser that
// finalization runs must touch nothing but its own object.
void add_lifecycle_methods(nb::dict &ns, void (*release)(nb::handle self));

// Deletes those of the attributes `names` that `self` has.
void delete_attributes(nb::handle self, std::initializer_list<const char *> names);

// Adds a read-only property `name` returning the field `field` to a class
// namespace.
void add_field_property(nb::dict &ns, const char *name, const char *field, const char *doc);

// The C++ state of an endpoint, kept in a nanobind class that is the base of
// its Python class, so that the message path reaches its fields without a
// look-up. The base class is kept when it is defined, for the life of the
// process.
template <class Core>
struct NativeState {
    static inline support::ProcessLifetimeRef cls;

    // The base class, or null before it is defined.
    static PyTypeObject *type() { return reinterpret_cast<PyTypeObject *>(cls.ptr); }

    // Keeps `base` as the class of the state.
    static void keep(nb::handle base) { cls.set(nb::borrow(base)); }

    // The state of `self`; a TypeError for an object of another class.
    static Core &of(nb::handle self) {
        if (!type() || !PyObject_TypeCheck(self.ptr(), type()))
            throw nb::type_error("an endpoint method was called on an object of another class");
        return *nb::inst_ptr<Core>(self);
    }
    // The state of `self`, built the first time (by __init__).
    static Core &make(nb::handle self) {
        Core &core = of(self);
        if (!nb::inst_ready(self)) {
            new (&core) Core();
            nb::inst_mark_ready(self);
        }
        return core;
    }
    // Reuses the class when the module is defined again (a retried import).
    static bool reuse(nb::module_ &m, const char *name) {
        nb::handle existing = nb::type<Core>();
        if (!existing.is_valid())
            return false;
        m.attr(name) = existing;
        keep(existing);
        return true;
    }
};

// The value of a state field that Python sees as attribute `name`; an
// AttributeError naming it while nothing is assigned to it. The reference is
// the field itself: copy it before running Python code that may reassign the
// field.
const nb::object &assigned(const nb::object &field, const char *name);

// super(cls, self): to call a base class's method the way `super()` does.
nb::object super_of(nb::handle cls, nb::handle self);

}  // namespace tolvar::api
