// Python-shaped objects built from C++: dataclass records, text-valued
// enumerations and plain classes whose methods are C++ functions.
#pragma once

#include "support/exit.hpp"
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
// (C++ functions made with nb::is_method(), classmethod(...) objects, ...).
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

// Wraps a C++ callable as a method of a Python class: the first argument is
// `self`. `extra` are nanobind annotations (argument names, defaults, ...).
// Every call opens a CallScope (exit.hpp).
template <class F, class... Extra>
nb::object method(const char *name, F &&f, const Extra &...extra) {
    return nb::cpp_function(std::forward<F>(f), nb::name(name), nb::is_method(), exit_safe, extra...);
}

template <class F, class... Extra>
nb::object class_method(const char *name, F &&f, const Extra &...extra) {
    nb::object fn = nb::cpp_function(std::forward<F>(f), nb::name(name), exit_safe, extra...);
    return nb::module_::import_("builtins").attr("classmethod")(fn);
}

template <class F, class... Extra>
nb::object static_method(const char *name, F &&f, const Extra &...extra) {
    nb::object fn = nb::cpp_function(std::forward<F>(f), nb::name(name), exit_safe, extra...);
    return nb::module_::import_("builtins").attr("staticmethod")(fn);
}

}  // namespace tolvar::support
