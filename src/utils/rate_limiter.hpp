// tolvar.utils.rate_limiter: RateLimiter, AdaptiveRateLimiter, PeriodicExecutor.
//
// All three are plain Python classes whose methods are C++ functions: their
// state lives in ordinary instance attributes (`next_time_ns`,
// `duration_buffer`, `_running`, ...) that Python code may read and reassign,
// and where one method uses another it calls it through Python, so subclasses
// and patched instances take effect. The limiter's `_lock` is a
// threading.Lock; it guards the bookkeeping and is never held while waiting.
//
// Instants are CLOCK_MONOTONIC nanoseconds, the clock of
// time.perf_counter_ns(). The wait (coarse sleep and busy wait) runs with the
// GIL released. Beside a thread running Python the GIL comes back only after
// the interpreter's switch interval, so each pacing thread learns how long it
// takes and asks for it that much before the deadline, holding it for the end
// of the wait only; where nothing contends for it, it is asked back at the
// deadline. Signals are checked between sleep slices and when the wait ends.
//
// There is no C++ entry point besides the module definition: callers use the
// Python interface, which is what makes subclassing and patching work.
#pragma once

#include "support/python.hpp"

namespace tolvar::utils {

// tolvar.utils.rate_limiter
void define_rate_limiter(nb::module_ &m);

}  // namespace tolvar::utils
