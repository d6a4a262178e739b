// What publishers, subscribers, services and clients share: the codec-argument
// rule, the quality-of-service mapping, the wall clock of their statistics,
// the construction and shutdown rules, and the Python-level pieces of their
// classes (locks, properties, context manager, finaliser).
#pragma once

#include "core/session.hpp"
#include "support/guard.hpp"
#include "support/python.hpp"

#include <cstdint>
#include <initializer_list>
#include <new>

namespace tolvar::api {

// UNSET (identity) selects `automatic`; anything else, None included, is kept.
nb::object resolve_codec(nb::handle argument, nb::handle automatic);

// tolvar.serialization.<name> (serialize_auto, deserialize_auto), looked up now.
nb::object automatic_codec(const char *name);

// Zenoh publisher options from a quality-of-service dictionary; a `qos` that
// tests false counts as empty. Keys and values that select nothing keep the
// defaults, each with a warning as a record of `origin`. Raises what `qos.get`
// or the priority lookup raise.
struct QosOptions {
    nb::object reliability;
    nb::object congestion_control;
    nb::object priority;
};
QosOptions map_qos(nb::handle qos, support::LogOrigin origin);

// Wall-clock nanoseconds since the epoch (time.time_ns()).
std::int64_t wall_time_ns() noexcept;

// Wall-clock seconds since the epoch (time.time()).
double wall_time_s() noexcept;

// Sleeps without the GIL.
void sleep_without_gil(double seconds);

// True when the text, in lower case, mentions "undeclared": shutting down an
// endpoint that Zenoh already undeclared is not worth a warning.
bool mentions_undeclared(std::string_view text);

// Runs an endpoint's shutdown steps. An ordinary failure is logged at warning
// level as `prefix` + its text, as a record of `origin`, unless the text
// mentions "undeclared"; it is never raised further. KeyboardInterrupt and
// SystemExit pass.
template <class F>
void shutdown_guarded(F &&f, support::LogOrigin origin, std::string_view prefix) {
    try {
        std::forward<F>(f)();
    } catch (...) {
        if (!support::current_is_ordinary())
            throw;
        std::string text = support::current_error_text();
        if (!mentions_undeclared(text))
            support::log(origin, support::Level::Warning, std::string(prefix) + text);
    }
}

// Runs a constructor's declaration and registration: an ordinary failure is
// logged at error level as `prefix` + its text, as a record of `origin`, and
// raised again unchanged.
template <class F>
void declare_guarded(F &&f, support::LogOrigin origin, std::string_view prefix) {
    try {
        std::forward<F>(f)();
    } catch (...) {
        if (support::current_is_ordinary())
            support::log(origin, support::Level::Error, std::string(prefix) + support::current_error_text());
        throw;
    }
}

// The session of a new endpoint: `session` itself when given (node mode),
// else the shared one from get_session(config) (standalone mode). Sets
// `self._session` and `self._managed_session`; returns true in standalone mode.
bool attach_session(nb::handle self, nb::handle session, nb::handle config);

// The standard shutdown of an endpoint: in standalone mode (`_managed_session`
// true) it leaves `registry` under the name in field `name_field`, but only
// while that entry is this endpoint (a newer endpoint on the same name keeps
// its entry); then it undeclares the Zenoh declaration in field
// `declaration_field` if there is one. Failures as in `shutdown_guarded`. An
// endpoint whose constructor failed before it took a session has nothing to
// shut down.
void shutdown_endpoint(nb::handle self, core::Registry registry, const char *name_field,
                       const char *declaration_field, support::LogOrigin origin, std::string_view warning_prefix);

// Declares `endpoint._session.<declare_method>(key, <callback>)`, where the
// callback is the endpoint's attribute `callback_attr` (looked up now), and
// returns the declaration.
//
// zenoh-python runs the callback on a Python thread of its own that lives
// until the declaration ends, and that thread is a daemon exactly when the
// declaring thread is one. A non-daemon one would keep the process from ever
// exiting: the interpreter joins such threads before it runs its exit hooks.
// A daemon one still alive when the interpreter finalizes is ended inside
// Zenoh's own code, which aborts the process. So the endpoint's `shutdown()`
// is called when the interpreter starts to exit (before it joins threads),
// and again by the exit guard once no thread can declare anything new; the
// guard then waits (for a second at most) until the callback threads have
// ended. The endpoint is held weakly.
nb::object declare_with_callback(nb::handle endpoint, const char *declare_method, nb::handle key,
                                 const char *callback_attr);

// Adds `__del__`, `__enter__` (returns self) and `__exit__` (calls
// self.shutdown(), lets the exception go on) to a class namespace. `__del__`
// calls self.shutdown(), then `release(self)`, which drops the endpoint's
// references to Zenoh objects: freeing one lets the GIL go, and the exit
// guard waits for that only inside a call (support/exit.hpp), not in the
// rest of the endpoint's deallocation.
void add_lifecycle_methods(nb::dict &ns, void (*release)(nb::handle self));

// Deletes those of the attributes `names` that `self` has.
void delete_attributes(nb::handle self, std::initializer_list<const char *> names);

// Adds a read-only property `name` returning the field `field` to a class
// namespace.
void add_field_property(nb::dict &ns, const char *name, const char *field, const char *doc);

// The `_lock` / `_buffer_lock` of an endpoint: a plain non-reentrant lock
// with the interface of threading.Lock (acquire(blocking, timeout), release,
// locked, context manager), so Python code can take it as before, and a C++
// fast path for the message paths. Waiting for it always releases the GIL;
// like threading.Lock it may be released by another thread.
void define_endpoint_lock(nb::module_ &m);  // once, by tolvar.api.publisher
nb::object new_endpoint_lock();

// Holds an endpoint lock for a scope; any other lock object (a threading.Lock
// assigned from Python) is taken through its acquire()/release(). The release
// keeps any Python error in flight. Never run code that may need the lock
// again while holding it.
class LockHold {
public:
    explicit LockHold(nb::handle lock);
    ~LockHold();
    LockHold(const LockHold &) = delete;
    LockHold &operator=(const LockHold &) = delete;

private:
    nb::object lock_;
    void *native_ = nullptr;
};

// The C++ state of an endpoint, kept in a nanobind class that is the base of
// its Python class, so that the message path reaches its fields without a
// look-up. `type` is set when the base class is defined.
template <class Core>
struct NativeState {
    static inline PyTypeObject *type = nullptr;

    // The state of `self`; a TypeError for an object of another class.
    static Core &of(nb::handle self) {
        if (!type || !PyObject_TypeCheck(self.ptr(), type))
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
        type = reinterpret_cast<PyTypeObject *>(existing.ptr());
        return true;
    }
};

// A state field that Python sees as an attribute: AttributeError while unset.
// The reference is the field itself: copy it before running Python code that
// may reassign the field.
const nb::object &required(const nb::object &field, const char *name);

// Under the endpoint's `_lock`: `count_attr` += 1, then `time_attr` = the wall
// clock in nanoseconds.
void count_event(nb::handle endpoint, const char *count_attr, const char *time_attr);

// super(cls, self): to call a base class's method the way `super()` does.
nb::object super_of(nb::handle cls, nb::handle self);

}  // namespace tolvar::api
