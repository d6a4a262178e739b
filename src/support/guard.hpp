// The "ordinary exception" rule: where the library catches failures, it
// catches what derives from Exception, logs it and goes on; KeyboardInterrupt,
// SystemExit and other BaseExceptions pass unchanged.
#pragma once

#include "support/log.hpp"

#include <exception>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace tolvar::support {

// The standard text form (str()) of the exception in flight, as
// `error_text_of` (text.hpp) writes it. Call only inside a catch block.
std::string current_error_text();

// True when the exception in flight is an ordinary one (derives from
// Exception, or is a C++ exception that nanobind maps to one). Call only
// inside a catch block.
bool current_is_ordinary();

// What a guarded call does with an ordinary failure. A level alone stands
// for logging at that level and going on.
struct Policy {
    constexpr Policy(Level level = Level::Error, bool raise = false,
                     bool (*quiet)(std::string_view text) = nullptr) noexcept
        : level(level), raise(raise), quiet(quiet) {}
    Level level;  // the level of its record
    bool raise;   // raised again after the record (else swallowed)
    // When set and true for the failure's text, no record is written.
    bool (*quiet)(std::string_view text);
};
inline constexpr Policy kLogAndGoOn{};
inline constexpr Policy kLogAndRaise{Level::Error, true};

// Runs `f`; true when it returned. An ordinary exception is logged as
// `prefix` + its text, as a record of `origin`, then swallowed (false) or
// raised again unchanged as `policy` says; anything else propagates
// unchanged. `prefix` is text, or a callable that builds it, only on failure,
// when building it costs a Python call.
template <class F, class Prefix>
bool call_guarded(F &&f, LogOrigin origin, Prefix &&prefix, Policy policy = kLogAndGoOn) {
    try {
        std::forward<F>(f)();
        return true;
    } catch (...) {
        if (!current_is_ordinary())
            throw;
        std::string text = current_error_text();
        if (!policy.quiet || !policy.quiet(text)) {
            std::string message;
            if constexpr (std::is_invocable_v<Prefix>)
                message = prefix();
            else
                message = std::string(std::string_view(prefix));
            message += text;
            log(origin, policy.level, message);
        }
        if (policy.raise)
            throw;
        return false;
    }
}

// The helpers below let a forced unwind (a thread that CPython ends with
// pthread_exit while the interpreter exits) go on unwinding: swallowing it
// aborts the process.

// Rethrows the exception in flight if it is a forced unwind. Call first in a
// catch (...) block that runs Python code before it rethrows, or that ends the
// exception: an unwinding thread holds no GIL.
void pass_forced_unwind();

// Sets the Python error indicator from the exception in flight: a Python
// error as it is, nanobind's builtin exceptions as their Python types, other
// C++ exceptions as RuntimeError (MemoryError for bad_alloc). Call only inside
// a catch block.
void set_error_from_current();

// For the outermost frame of a transport callback: nothing may escape into
// Zenoh. Ordinary exceptions should have been handled by the caller; whatever
// remains is reported as unraisable, the way CPython reports errors in
// finalisers.
void report_unraisable(const char *where);

}  // namespace tolvar::support
