// What publishers, subscribers, services and clients share: the codec-argument
// rule, the quality-of-service mapping, the wall clock of their statistics and
// the session and fork rules of their construction. A helper of tolvar.api's
// endpoint modules, not a module; their callback threads are in
// callback_threads.hpp, the pieces of their Python classes in
// endpoint_class.hpp.
#pragma once

#include "support/fork.hpp"
#include "support/log.hpp"
#include "support/python.hpp"

#include <cstdint>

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
// `name_field`: the endpoint was made before the process was forked from one
// where Zenoh had started, and cannot send or receive here.
[[noreturn]] void raise_inherited(nb::handle self, const char *kind, const char *name_field);

// raise_inherited(...) in a process forked after Zenoh had started; a flag
// test otherwise, on every message.
inline void raise_if_inherited(nb::handle self, const char *kind, const char *name_field) {
    if (support::forked_from_zenoh())
        raise_inherited(self, kind, name_field);
}

// `count_attr` += 1, then `time_attr` = the wall clock in nanoseconds, both
// under the endpoint's `_lock`; the clock is read before the lock is taken.
void count_event(nb::handle endpoint, const char *count_attr, const char *time_attr);

}  // namespace tolvar::api
