// Python-shaped objects built from C++: dataclass records, text-valued
// enumerations and plain classes whose methods are C++ functions.
//
// How a class is made. Users read and reassign an object's fields, subclass
// its class, patch one instance's method and expect methods that call each
// other to go through Python dispatch, as with a class written in Python. So:
//
// 1. A plain Python class whose methods are C++ functions (`make_class` with
//    binding.hpp's `method`): the default, for every public class. Its fields live in the
//    instance dictionary, set by `__init__`; nothing about it is C++ but the
//    method bodies. Plain data with generated methods is a `make_record`, a
//    set of named texts a `make_str_enum`.
// 2. A C++ core plus a plain Python subclass (`NativeState` in
//    api/endpoint_class.hpp): only where a message path, run for every
//    message, must reach its fields without a dictionary look-up (Publisher,
//    Subscriber). The core holds those fields as C++ members that Python sees
//    as properties (binding.hpp's `def_prop_rw`) under their field names, so
//    reading, reassigning and subclassing work as in case 1; every other
//    field and method is case 1.
// 3. A plain `nb::class_`: only for a type whose instances are C++ values
//    with no fields for users to reassign, where instance identity or C++
//    speed is the point (the UNSET marker's type, the endpoint lock, the
//    TurboJPEG codec). Such a class is made once per process and reused when
//    its module is defined again.
// 4. A hand-written C method (`PyMethodDef`, attached with `c_method`), in
//    two cases only: the per-message entry points (Publisher.publish,
//    Subscriber._on_sample), where the general argument handling of a bound
//    function shows in the message rate; and a method whose frames a daemon
//    thread may be unwound through at interpreter exit (Node.spin and its
//    siblings, PeriodicExecutor._run), because nanobind's call dispatch holds
//    a catch-all handler that would swallow that unwinding and abort.
#pragma once

#include "support/binding.hpp"
#include "support/python.hpp"

#include <initializer_list>
#include <utility>
#include <vector>

namespace tolvar::support {

// One field of a record. Either `default_value` (may be None) or
// `default_factory` (called for each new record), or neither for a required
// field.
struct RecordField {
    const char *name;
    nb::object type;              // annotation; None when left out
    nb::object default_value{};   // invalid handle: no default
    nb::object default_factory{}; // invalid handle: no factory
};

// A real dataclass: generated constructor over the fields in order, repr,
// field-wise equality, unhashable, mutable. `namespace_` holds the methods
// (made with binding.hpp's `method`, `class_method`, ...).
nb::object make_record(nb::module_ &m, const char *name, const std::vector<RecordField> &fields,
                       nb::dict namespace_ = nb::dict());

// An enumeration whose members are texts: `class name(str, Enum)`, so a member
// equals its value text. Members in the given order.
nb::object make_str_enum(nb::module_ &m, const char *name,
                         std::initializer_list<std::pair<const char *, const char *>> members);

// A plain class `class name(*bases)` with the given namespace, owned by
// module `m` (its __module__ and __qualname__ set), bound as m.<name>.
nb::object make_class(nb::module_ &m, const char *name, nb::dict namespace_,
                      nb::tuple bases = nb::tuple());

// A method descriptor of class `owner` for a hand-written C method (case 4
// above); `def` lives for the process.
nb::object c_method(nb::handle owner, PyMethodDef *def);

}  // namespace tolvar::support
