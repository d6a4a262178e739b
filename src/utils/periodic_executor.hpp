// PeriodicExecutor, the third class of tolvar.utils.rate_limiter: a function
// called at a fixed rate on a thread of its own, paced by a RateLimiter.
//
// Like the limiters, a plain Python class whose methods are C++ functions:
// its state lives in ordinary instance attributes, and it uses its limiter
// and its own methods through Python.
//
// class PeriodicExecutor(func, rate_hz, adaptive=False)
//   Calls func() once a period on a daemon thread of its own, until stop() or
//   until the loop fails. The constructor raises what RateLimiter raises.
//
//   field          written by                      meaning
//   func           __init__                        called with no argument each period; result ignored
//   rate_hz        __init__                        rate_hz as given; named in the start log line
//   _limiter       __init__                        RateLimiter(rate_hz=rate_hz, adaptive=adaptive),
//                                                  the class looked up in this module then
//   _thread        __init__ (None), start          the worker thread of the last start()
//   _running       __init__ (False), start, stop,  the run flag the worker loops on
//                  the worker (False when it ends
//                  on an exception)
//   _exception     __init__ (None), the worker     the ordinary exception that ended the loop last
//                                                  (also logged); never cleared
//   _lock          __init__                        threading.Lock over start() and stop() changing
//                                                  the run flag and the worker (never held while
//                                                  waiting or logging)
//
//   start()                  Starts the worker unless running (and logs it); first joins a
//                            worker that a timed out stop() left finishing, so that at most one
//                            worker runs however start() and stop() race. Raises RuntimeError
//                            when called from that worker itself, and what threading raises (the
//                            run flag is then cleared: no worker runs).
//   stop(timeout=5.0)        Clears the run flag and joins the worker up to `timeout` seconds; a
//                            worker still alive then is logged as a warning.
//   is_running()             _running.
//   get_stats()              The limiter's get_stats() plus "running" and "exception" (its text,
//                            or None).
//   _run()                   The worker's body: self._limiter.sleep(), func(), .done(), while
//                            running. An ordinary exception is logged and stored in _exception;
//                            any exception clears the run flag and ends the loop.
//
// Part of tolvar.utils.rate_limiter (rate_limiter.cpp defines the module),
// not a module of its own.
#pragma once

#include "support/python.hpp"

namespace tolvar::utils {

// Defines PeriodicExecutor in `m` (tolvar.utils.rate_limiter).
void define_periodic_executor(nb::module_ &m);

}  // namespace tolvar::utils
