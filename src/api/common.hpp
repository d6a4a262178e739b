// What publishers, subscribers, services and clients share: the codec-argument
// rule, the quality-of-service mapping, the wall clock of their statistics and
// the shutdown rule.
#pragma once

#include "support/guard.hpp"
#include "support/python.hpp"

#include <cstdint>

namespace tolvar::api {

// UNSET (identity) selects `automatic`; anything else, None included, is kept.
nb::object resolve_codec(nb::handle argument, nb::handle automatic);

// Zenoh publisher options from a quality-of-service dictionary; a `qos` that
// tests false counts as empty. Raises what `qos.get` or the priority lookup
// raise.
struct QosOptions {
    nb::object reliability;
    nb::object congestion_control;
    nb::object priority;
};
QosOptions map_qos(nb::handle qos);

// Wall-clock nanoseconds since the epoch (time.time_ns()).
std::int64_t wall_time_ns() noexcept;

// True when the text, in lower case, mentions "undeclared": shutting down an
// endpoint that Zenoh already undeclared is not worth a warning.
bool mentions_undeclared(std::string_view text);

// Runs an endpoint's shutdown steps. An ordinary failure is logged at warning
// level as `prefix` + its text, unless the text mentions "undeclared"; it is
// never raised further. KeyboardInterrupt and SystemExit pass.
template <class F>
void shutdown_guarded(F &&f, std::string_view prefix) {
    try {
        std::forward<F>(f)();
    } catch (...) {
        if (!support::current_is_ordinary())
            throw;
        std::string text = support::current_error_text();
        if (!mentions_undeclared(text))
            support::log_warning(std::string(prefix) + text);
    }
}

// Holds an endpoint's statistics lock, a threading.Lock, for a scope. Waiting
// for it releases the GIL (the lock's own acquire does); only attribute
// updates of the endpoint run while it is held.
class StatsLock {
public:
    explicit StatsLock(nb::handle lock);
    ~StatsLock();
    StatsLock(const StatsLock &) = delete;
    StatsLock &operator=(const StatsLock &) = delete;

private:
    nb::object lock_;
};

// Under the endpoint's `_lock`: `count_attr` += 1, then `time_attr` = the wall
// clock in nanoseconds.
void count_event(nb::handle endpoint, const char *count_attr, const char *time_attr);

}  // namespace tolvar::api
