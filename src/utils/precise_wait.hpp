// The precise wait under RateLimiter: the monotonic clock, and a wait that
// ends at an exact instant of it.
//
// Instants are CLOCK_MONOTONIC nanoseconds, the clock of
// time.perf_counter_ns() and time.monotonic_ns().
//
// The wait sleeps coarsely until half a millisecond before its end and spins
// the rest (a wait of 2 ms or less spins entirely), with the GIL released.
// Beside a thread running Python the GIL comes back only after the
// interpreter's switch interval, so each waiting thread learns how long it
// takes (the median of its last 8 takes) and asks for it that much before the
// end, holding it for the end of the wait only; holding it beyond a small
// margin is budgeted to a sixteenth of the time that passes, per thread.
// Where nothing contends for it, the GIL is asked back at the end.
//
// Python is touched only to release and take back the GIL (support::ReleaseGil,
// which also parks the thread for good once the interpreter exits) and to run
// pending signal handlers each time the GIL is back: between 20 ms sleep
// slices, after a sleep a signal cut short, and when the wait ends.
#pragma once

#include "support/python.hpp"

#include <cstdint>

namespace tolvar::utils {

// The monotonic clock, in nanoseconds.
std::int64_t now_ns() noexcept;

// a + b and a - b for instants and durations; raise OverflowError ("rate
// limiter instant out of range") when the result leaves 64 bits.
std::int64_t checked_add(std::int64_t a, std::int64_t b);
std::int64_t checked_sub(std::int64_t a, std::int64_t b);

// Waits `sleep_ns` (> 0) nanoseconds from now. Call with the GIL held; it is
// held again on return. Raises OverflowError when the end leaves 64 bits, and
// what a signal handler raises during the wait (KeyboardInterrupt on Ctrl-C,
// on the main thread), which ends the wait early.
void precise_wait(std::int64_t sleep_ns);

}  // namespace tolvar::utils
