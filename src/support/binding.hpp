// How tolvar makes a Python-callable binding: always with these helpers, and
// every binding they make opens a CallScope (exit.hpp) around its call, so
// that the exit waits for a thread inside it and a thread that finalization
// ends inside it stops before nanobind's dispatcher, whose catch-all handler
// would abort the process. The few bindings made otherwise are listed, each
// with its reason, in tools/check-bindings.py, which `make test` runs and
// which refuses any other.
//
// `extra` are nanobind's annotations (argument names and defaults, a
// docstring, nb::is_method() ...), passed on unchanged.
#pragma once

#include "support/exit.hpp"
#include "support/python.hpp"

#include <type_traits>
#include <utility>

namespace tolvar::support {

namespace binding_detail {

// What a bound callable returns, where its type says so (void for a generic
// lambda, whose return type depends on its arguments).
template <class F, class = void>
struct result_of {
    using type = void;
};
template <class R, class... A>
struct result_of<R (*)(A...), void> {
    using type = R;
};
template <class R, class... A>
struct result_of<R (*)(A...) noexcept, void> {
    using type = R;
};
template <class R, class C, class... A>
struct result_of<R (C::*)(A...), void> {
    using type = R;
};
template <class R, class C, class... A>
struct result_of<R (C::*)(A...) const, void> {
    using type = R;
};
template <class R, class C, class... A>
struct result_of<R (C::*)(A...) noexcept, void> {
    using type = R;
};
template <class R, class C, class... A>
struct result_of<R (C::*)(A...) const noexcept, void> {
    using type = R;
};
template <class F>
struct result_of<F, std::void_t<decltype(&F::operator())>> : result_of<decltype(&F::operator())> {};

template <class T>
struct is_lazy : std::false_type {};
template <class Impl>
struct is_lazy<nb::detail::accessor<Impl>> : std::true_type {};

// nanobind turns a binding's result into a Python object after the call's
// scope has closed. An accessor (`obj.attr(...)`, `obj[...]`) is only
// evaluated then, so the attribute lookup, and any user code behind it (a
// property, __getattr__, __getitem__), would run outside the scope: a thread
// that finalization ends there aborts the process. A binding returns the
// value itself.
template <class F>
constexpr void check_result() {
    using R = std::decay_t<typename result_of<std::decay_t<F>>::type>;
    static_assert(!is_lazy<R>::value,
                  "a binding returns nb::object, not an accessor, which would be evaluated outside the call's scope");
}

}  // namespace binding_detail

// A module function, or a method of a nanobind class: scope.def(name, f, ...).
template <class Scope, class F, class... Extra>
Scope &def(Scope &scope, const char *name, F &&f, const Extra &...extra) {
    binding_detail::check_result<F>();
    scope.def(name, std::forward<F>(f), exit_safe, extra...);
    return scope;
}

// The constructor of a nanobind class: cls.def(nb::init<Args...>(), ...).
template <class T, class... Ts, class... Args, class... Extra>
nb::class_<T, Ts...> &def(nb::class_<T, Ts...> &cls, nb::init<Args...> init, const Extra &...extra) {
    cls.def(std::move(init), exit_safe, extra...);
    return cls;
}

// A property of a nanobind class; its getter and its setter both open the
// scope (a setter frees the value it replaces, which may run user code).
template <class T, class... Ts, class Getter, class Setter, class... Extra>
nb::class_<T, Ts...> &def_prop_rw(nb::class_<T, Ts...> &cls, const char *name, Getter &&getter, Setter &&setter,
                                  const Extra &...extra) {
    binding_detail::check_result<Getter>();
    cls.def_prop_rw(name, std::forward<Getter>(getter), std::forward<Setter>(setter), exit_safe, extra...);
    return cls;
}

// A function object handed to Python (a thread's target, an exit hook).
template <class F, class... Extra>
nb::object function(const char *name, F &&f, const Extra &...extra) {
    binding_detail::check_result<F>();
    return nb::cpp_function(std::forward<F>(f), nb::name(name), exit_safe, extra...);
}

// A method of a plain Python class (record.hpp): the first argument is `self`.
template <class F, class... Extra>
nb::object method(const char *name, F &&f, const Extra &...extra) {
    return function(name, std::forward<F>(f), nb::is_method(), extra...);
}

template <class F, class... Extra>
nb::object class_method(const char *name, F &&f, const Extra &...extra) {
    return nb::module_::import_("builtins").attr("classmethod")(function(name, std::forward<F>(f), extra...));
}

template <class F, class... Extra>
nb::object static_method(const char *name, F &&f, const Extra &...extra) {
    return nb::module_::import_("builtins").attr("staticmethod")(function(name, std::forward<F>(f), extra...));
}

// A read-only property of a plain Python class whose getter, named `name`,
// is `getter(self)`.
template <class F>
nb::object property(const char *name, F &&getter, const char *doc) {
    return nb::module_::import_("builtins").attr("property")(function(name, std::forward<F>(getter)), nb::none(),
                                                             nb::none(), doc);
}

}  // namespace tolvar::support
