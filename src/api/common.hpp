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

// The session of a new endpoint or client: `session` itself when given
// (node mode), else the shared one from get_session(config) (standalone
// mode). Raises RuntimeError in a process forked after Zenoh had started
// (support/fork.hpp).
nb::object session_for(nb::handle session, nb::handle config);

// session_for(session, config) as `self._session`, and `self._managed_session`;
// returns true in standalone mode.
bool attach_session(nb::handle self, nb::handle session, nb::handle config);

// Raises RuntimeError, naming the endpoint as `kind` (a "publisher") and its
// `name_field`, in a process forked after Zenoh had started: the endpoint was
// made before the fork and cannot send or receive here.
void raise_if_inherited(nb::handle self, const char *kind, const char *name_field);

// Declares `endpoint._session.<declare_method>(key, <callback>)`, where the
// callback is the endpoint's attribute `callback_attr` (looked up now), and
// returns the declaration.
//
// zenoh-python runs the callback on a Python thread of its own that lives
// until the declaration ends; it is always made a daemon, so that a callback
// still running (or blocked for good) never keeps the process from exiting.
// A daemon one still alive in Zenoh's code when the interpreter finalizes is
// ended there, which aborts the process. So the exit guard calls the
// endpoint's `shutdown()` once no thread can declare anything new, and then
// waits (for a second at most) until the callback threads in Zenoh's code
// have ended; those inside tolvar's callback (CallbackScope) are in user code
// or stopped for good. The endpoint is held weakly.
nb::object declare_with_callback(nb::handle endpoint, const char *declare_method, nb::handle key,
                                 const char *callback_attr);

// The scope of one run of tolvar's callback (a sample, a query) on a callback
// thread, opened before its CallScope. `entered()` is false once the exit has
// begun: the callback then returns at once, and its thread goes back to Zenoh
// and ends with its declaration.
class CallbackScope {
public:
    CallbackScope() noexcept : entered_(enter()) {}
    ~CallbackScope() {
        if (entered_)
            leave();
    }
    bool entered() const noexcept { return entered_; }
    CallbackScope(const CallbackScope &) = delete;
    CallbackScope &operator=(const CallbackScope &) = delete;

private:
    static bool enter() noexcept;
    static void leave() noexcept;
    bool entered_;
};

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

// The value of a state field that Python sees as attribute `name`; an
// AttributeError naming it while nothing is assigned to it. The reference is
// the field itself: copy it before running Python code that may reassign the
// field.
const nb::object &assigned(const nb::object &field, const char *name);

// `count_attr` += 1, then `time_attr` = the wall clock in nanoseconds, both
// under the endpoint's `_lock`; the clock is read before the lock is taken.
void count_event(nb::handle endpoint, const char *count_attr, const char *time_attr);

// super(cls, self): to call a base class's method the way `super()` does.
nb::object super_of(nb::handle cls, nb::handle self);

}  // namespace tolvar::api
