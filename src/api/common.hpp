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

}  // namespace tolvar::api
