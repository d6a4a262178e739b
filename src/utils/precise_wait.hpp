// The precise wait under RateLimiter: the monotonic clock, and a wait that
// ends at an exact instant of it.
//
// Instants are CLOCK_MONOTONIC nanoseconds, the clock of
// time.perf_counter_ns() and time.monotonic_ns().
//
// The wait gives up the GIL and asks for it back shortly before its end. A
// wait longer than 2 ms sleeps coarsely until half a millisecond before the
// GIL is asked back and spins from there; a wait of 2 ms or less spins from
// its start. Each waiting thread learns how long taking the GIL back and the
// caller's warm-up take (the median of its last 8 waits) and asks for the
// GIL that much before the end, plus a margin: 20 us and twice the spread of
// those times (their interquartile range), at most half a millisecond and at
// most a sixteenth of the wait. Beside a thread running Python the time to
// take the GIL back is the interpreter's switch interval, and the GIL is then
// held to the end; alone it is a few tens of microseconds, which grow with
// the length of the wait, as the caches go cold while it sleeps or spins, and
// the GIL is given up again once the warm-up is done and taken back at the
// end, quickly since the way back was just taken. Holding the GIL beyond the
// margin is budgeted to a sixteenth of the time that passes, per thread.
//
// Python is touched only to release and take back the GIL (support::ReleaseGil,
// which also parks the thread for good once the interpreter exits), to run
// pending signal handlers each time the GIL is back (between 20 ms sleep
// slices, after a sleep a signal cut short, and when the wait ends), and
// through the caller's warm-up, if it gives one.
//
// A helper of tolvar.utils.rate_limiter, not a module.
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

// Run once the GIL is back for the last part of a wait, before the spin to
// its end: the caller goes the way it will go right after the wait, so that
// its first steps after the end do not wait for memory. Its time counts as
// part of taking the GIL back, which is asked for that much earlier. Runs
// with the GIL held and must neither raise nor run user code.
struct WarmUp {
    void (*run)(void *context) = nullptr;
    void *context = nullptr;
};

// Waits until the monotonic instant `end`, a wait that was `sleep_ns` (> 0)
// long when it was asked for (which decides whether it sleeps: waits of 2 ms
// or less spin throughout). Call with the GIL held; it is held again on
// return. Raises what a signal handler raises during the wait
// (KeyboardInterrupt on Ctrl-C, on the main thread), which ends it early.
void precise_wait(std::int64_t sleep_ns, std::int64_t end, WarmUp warm_up);

// Waits `sleep_ns` (> 0) nanoseconds from now, without a warm-up. Raises
// OverflowError when the end leaves 64 bits, and as above.
void precise_wait(std::int64_t sleep_ns);

}  // namespace tolvar::utils
