// tolvar.utils.rate_limiter: pacing a loop at a fixed rate.
//
// Names: RateLimiter, AdaptiveRateLimiter (here), PeriodicExecutor
// (periodic_executor.cpp, defined last). The wait itself is precise_wait.cpp.
//
// All three are plain Python classes whose methods are C++ functions: their
// state lives in ordinary instance attributes that Python code may read and
// reassign, and where one method uses another it calls it through Python, so
// subclasses and patched instances take effect. Every method reads the fields
// it needs at each call, and raises what Python would (TypeError, ...) when
// one was reassigned to a value of the wrong kind.
//
// Instants are CLOCK_MONOTONIC nanoseconds, the clock of
// time.perf_counter_ns(). The wait and how it treats the GIL and signals are
// precise_wait.hpp's.
//
// There is no C++ entry point besides the module definition: callers use the
// Python interface, which is what makes subclassing and patching work.
//
// class RateLimiter(rate_hz, window_size=50, adaptive=False)
//   Deadlines on a fixed grid, `period_ns` apart; a late call moves to the
//   next grid point without a catch-up burst. Raises ValueError when rate_hz
//   is not above 0, or so high (above 1e9 Hz) that the period would round to
//   0 ns; OverflowError when the period does not fit in 64-bit nanoseconds;
//   TypeError when rate_hz is no number.
//
//   field                written by                   meaning
//   target_rate_hz       __init__                     rate_hz as given (RateLimitedPublisher.get_rate)
//   period_sec           __init__                     1 / rate_hz; not read by the limiter
//   period_ns            __init__                     int(1e9 / rate_hz): the grid step
//   window_size          __init__                     capacity of duration_buffer: window_size, at least 1
//   adaptive             __init__                     adaptive mode, tested for truth at each use
//   last_time_ns         __init__, sleep, acquire,    end of the last iteration (or construction, reset)
//                        reset
//   next_time_ns         __init__, sleep, acquire,    the next deadline
//                        reset
//   start_time_ns        __init__, reset              construction or the last reset
//   duration_buffer      __init__ (a new list),       float seconds between wake-ups, oldest first,
//                        sleep, acquire (append),     at most window_size entries
//                        reset (emptied in place)
//   missed_deadlines     __init__, sleep, reset       sleep() calls that came at or after the deadline
//   iterations           __init__, sleep, acquire,    completed sleep() calls and non-blocking
//                        reset                        acquisitions
//   _last_sleep_end_ns   __init__, sleep, acquire,    adaptive mode: end of the last sleep() or
//                        reset                        acquisition; None before it and when not adaptive
//   _avg_processing_ns   __init__, reset,             adaptive mode: the learned processing time (ns):
//                        _update_processing_average   the last sample as given (an int) while
//                                                     _processing_samples is 0, a float once blended
//   _processing_samples  __init__, sleep, reset       samples learned by sleep() (done()'s not counted)
//   _lock                __init__                     threading.Lock over the bookkeeping above; never
//                                                     held while waiting
//
//   sleep()                  Waits until the next deadline (not at all when it has passed, which
//                            counts a missed deadline) and records the iteration; returns None.
//                            Adaptive mode learns the processing time (alpha 0.15, one sample
//                            counted) and waits at most a period less 95% of it. Waits through
//                            self._high_precision_sleep; when that is the class's own, bound to
//                            this limiter, it is called natively and ends at the deadline this
//                            call computed (the call's own cost is not added), having gone the
//                            way of the bookkeeping after it once (fields read, _lock taken and
//                            released when it is a threading.Lock). Raises OverflowError
//                            when an instant leaves 64 bits, ValueError "period_ns must be
//                            positive, got N" for a missed deadline once period_ns was set to 0
//                            or less, and what a signal handler raises during the wait
//                            (KeyboardInterrupt).
//   done()                   Adaptive mode, once a sleep() or acquisition has ended: learns the
//                            time since then through _update_processing_average (alpha 0.2), under
//                            _lock; counts no sample. Otherwise does nothing. Returns None.
//   acquire(blocking=True, timeout=None)
//                            Blocking: self.sleep(), then True. Non-blocking: True and the grid
//                            re-based on now when the deadline has come (or before the first
//                            iteration), else False at once. `timeout` is ignored. Raises what
//                            sleep() raises.
//   try_acquire()            self.acquire(blocking=False).
//   release()                self.done().
//   reset()                  Restarts timing and statistics, as construction leaves them.
//   get_actual_rate()        Hz from the interquartile mean of duration_buffer (through NumPy);
//                            0.0 with fewer than three durations.
//   get_average_rate()       Iterations per second since construction or reset; 0.0 before two.
//   get_stats()              A new dict: "actual_rate", "average_rate" (through the two methods
//                            above), "target_rate", "missed_deadlines", "iterations",
//                            "adaptive", and "avg_processing_ms" when adaptive with samples.
//   _update_processing_average(processing_time_ns, alpha=0.15)
//                            While _processing_samples is 0, every call replaces the average
//                            with the sample (done()'s samples are never counted, so before
//                            sleep() has learned one each done() replaces it); once a sample
//                            is counted, blends the sample in with weight `alpha` (float).
//                            Takes no lock (its callers hold _lock) and counts nothing.
//   _high_precision_sleep(sleep_ns)
//                            Waits `sleep_ns` nanoseconds (an int, or a float rounded up; at
//                            once when not above 0). Returns None. Raises OverflowError when
//                            the end leaves 64-bit nanoseconds, TypeError for no number, and
//                            what a signal handler raises during the wait.
//
// class AdaptiveRateLimiter(rate_hz, window_size=50)
//   RateLimiter(rate_hz, window_size, adaptive=True), through super().__init__.
//
// class PeriodicExecutor: periodic_executor.hpp.
#pragma once

#include "support/python.hpp"

namespace tolvar::utils {

// tolvar.utils.rate_limiter
void define_rate_limiter(nb::module_ &m);

}  // namespace tolvar::utils
