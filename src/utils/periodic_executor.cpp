#include "utils/periodic_executor.hpp"

#include "support/binding.hpp"
#include "support/capi.hpp"
#include "support/guard.hpp"
#include "support/lock.hpp"
#include "support/log.hpp"
#include "support/lookup.hpp"
#include "support/record.hpp"
#include "support/text.hpp"

namespace tolvar::utils {
namespace {

namespace s = tolvar::support;

constexpr s::Logger kLog("tolvar.utils.rate_limiter");

const s::InternedName kFunc("func");
const s::InternedName kRateHz("rate_hz");
const s::InternedName kLimiter("_limiter");
const s::InternedName kThread("_thread");
const s::InternedName kRunning("_running");
const s::InternedName kException("_exception");
const s::InternedName kLock("_lock");
const s::InternedName kRunMethod("_run");
const s::InternedName kSleepMethod("sleep");
const s::InternedName kDoneMethod("done");
const s::InternedName kGetStatsMethod("get_stats");
const s::InternedName kIsAliveMethod("is_alive");
const s::InternedName kJoinMethod("join");
const s::InternedName kStartMethod("start");

using s::attr_of;
using s::call_method;
using s::is_true;
using s::raise;
using s::set_attr;

void executor_init(nb::handle self, nb::handle func, nb::handle rate_hz, nb::handle adaptive) {
    set_attr(self, kFunc, func);
    set_attr(self, kRateHz, rate_hz);
    nb::object limiter_class = s::module_attr("tolvar.utils.rate_limiter", "RateLimiter");
    set_attr(self, kLimiter, limiter_class("rate_hz"_a = rate_hz, "adaptive"_a = adaptive));
    set_attr(self, kThread, nb::none());
    set_attr(self, kRunning, nb::bool_(false));
    set_attr(self, kException, nb::none());
    set_attr(self, kLock, s::module_attr("threading", "Lock")());
}

// Clears the run flag while an exception is on its way out of the worker; a
// failure to do so must not replace that exception.
void clear_running_quietly(nb::handle self) noexcept {
    PyObject *exc = PyErr_GetRaisedException();
    if (PyObject_SetAttr(self.ptr(), kRunning.ptr(), Py_False) != 0)
        PyErr_WriteUnraisable(self.ptr());
    PyErr_SetRaisedException(exc);
}

// The exception in flight as a Python exception object. Call only inside a
// catch block.
nb::object current_exception() {
    try {
        throw;
    } catch (nb::python_error &e) {
        return nb::borrow(e.value());
    } catch (...) {
        s::set_error_from_current();
        return nb::steal(PyErr_GetRaisedException());
    }
}

// The worker's loop holds Python references only in raw pointers, and the
// worker's frames catch only Python and C++ errors: at interpreter exit,
// Python ends a daemon thread that takes the GIL back (inside the function,
// in a sleep or a read) with pthread_exit, and that unwinding must pass
// through these frames, releasing nothing without the GIL.

bool still_running(PyObject *self) {
    PyObject *flag = PyObject_GetAttr(self, kRunning.ptr());
    if (!flag)
        throw nb::python_error();
    int r = PyObject_IsTrue(flag);
    Py_DECREF(flag);
    if (r < 0)
        throw nb::python_error();
    return r != 0;
}

void call_limiter(PyObject *self, const s::InternedName &method) {
    PyObject *limiter = PyObject_GetAttr(self, kLimiter.ptr());
    if (!limiter)
        throw nb::python_error();
    PyObject *argv[] = {limiter};
    PyObject *r = PyObject_VectorcallMethod(method.ptr(), argv,
                                            1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
    Py_DECREF(limiter);
    if (!r)
        throw nb::python_error();
    Py_DECREF(r);
}

void call_func(PyObject *self) {
    PyObject *func = PyObject_GetAttr(self, kFunc.ptr());
    if (!func)
        throw nb::python_error();
    PyObject *r = PyObject_CallNoArgs(func);
    Py_DECREF(func);
    if (!r)
        throw nb::python_error();
    Py_DECREF(r);
}

// Logs an ordinary failure of the loop, stores it and clears the run flag;
// the last two happen even if logging fails.
void record_failure(nb::handle self, nb::handle error) {
    struct Failed {
        nb::handle self, error;
        ~Failed() {
            PyObject *exc = PyErr_GetRaisedException();
            if (PyObject_SetAttr(self.ptr(), kException.ptr(), error.ptr()) != 0)
                PyErr_WriteUnraisable(self.ptr());
            PyErr_SetRaisedException(exc);
            clear_running_quietly(self);
        }
    } failed{self, error};
    kLog.error("_run", "Error in periodic executor: " + s::error_text_of(error));
}

void executor_run(PyObject *self) {
    try {
        while (still_running(self)) {
            call_limiter(self, kSleepMethod);
            if (!still_running(self))
                break;
            call_func(self);
            call_limiter(self, kDoneMethod);
        }
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception)) {
            // SystemExit and the like end the worker: it must not look alive.
            clear_running_quietly(self);
            throw;
        }
        record_failure(self, e.value());
    } catch (std::exception &) {
        record_failure(self, current_exception());
    }
}

PyObject *run_entry(PyObject *self, PyObject *) {
    try {
        executor_run(self);
    } catch (nb::python_error &e) {
        e.restore();
        return nullptr;
    } catch (std::exception &) {
        s::set_error_from_current();
        return nullptr;
    }
    Py_RETURN_NONE;
}

PyMethodDef g_run_def = {"_run", &run_entry, METH_NOARGS, "_run($self, /)\n--\n\nThe worker thread's body."};

// start() and stop() change the run flag and the worker under `_lock`, so
// that a start racing a stop and a start on other threads can neither join a
// worker not yet started nor leave two workers running. The one wait under
// it is Thread.start()'s, for the new thread to signal that it has started,
// which that thread does before it runs anything of the executor's, so it
// needs nothing held here; joins and log lines come after `_lock` is released.

// A worker from before a stop() that timed out may still be finishing its
// wait or call: a new worker must not run beside it, so start() waits for it
// first, then looks again.
void executor_start(nb::handle self) {
    for (;;) {
        nb::object previous;
        {
            s::LockHold hold(attr_of(self, kLock));
            if (is_true(attr_of(self, kRunning)))
                return;
            previous = attr_of(self, kThread);
            if (previous.is_none() || !is_true(call_method(previous, kIsAliveMethod))) {
                set_attr(self, kRunning, nb::bool_(true));
                try {
                    nb::object thread = s::module_attr("threading", "Thread")(
                        "target"_a = attr_of(self, kRunMethod), "daemon"_a = true);
                    set_attr(self, kThread, thread);
                    call_method(thread, kStartMethod);
                } catch (...) {
                    s::pass_forced_unwind();
                    // No worker runs: the executor must not report running.
                    clear_running_quietly(self);
                    throw;
                }
                break;
            }
        }
        nb::object current = s::module_attr("threading", "current_thread")();
        if (previous.is(current))
            raise(PyExc_RuntimeError, "Cannot restart a periodic executor from its own worker thread while it stops");
        call_method(previous, kJoinMethod);
    }
    kLog.info("start", "Started periodic executor at " + s::text_of(attr_of(self, kRateHz)) + " Hz");
}

void executor_stop(nb::handle self, nb::handle timeout) {
    nb::object thread;
    {
        s::LockHold hold(attr_of(self, kLock));
        if (!is_true(attr_of(self, kRunning)))
            return;
        set_attr(self, kRunning, nb::bool_(false));
        thread = attr_of(self, kThread);
    }
    if (!thread.is_none()) {
        call_method(thread, kJoinMethod, timeout);
        if (is_true(call_method(thread, kIsAliveMethod)))
            kLog.warning("stop", "Periodic executor thread did not stop gracefully");
    }
    kLog.info("stop", "Stopped periodic executor");
}

nb::object executor_stats(nb::handle self) {
    nb::object stats = call_method(attr_of(self, kLimiter), kGetStatsMethod);
    stats["running"] = attr_of(self, kRunning);
    nb::object error = attr_of(self, kException);
    stats["exception"] = error.is_none() ? nb::object(nb::none()) : nb::object(nb::str(error));
    return stats;
}

}  // namespace

void define_periodic_executor(nb::module_ &m) {
    // Interned now: the paths that use these may not fail.
    kRunning.ptr();
    kException.ptr();

    nb::dict executor;
    executor["__doc__"] = "Calls a function at a fixed rate on a daemon thread of its own.";
    executor["__init__"] = s::method("__init__", &executor_init, "func"_a.none(),
                                     "rate_hz"_a.none(), "adaptive"_a.none() = false);
    executor["start"] = s::method("start", &executor_start,
                                  "Starts the worker thread unless the executor is running.");
    executor["stop"] = s::method("stop", &executor_stop, "timeout"_a.none() = 5.0,
                                 "Clears the run flag and waits for the worker thread.");
    executor["is_running"] =
        s::method("is_running", [](nb::handle self) { return attr_of(self, kRunning); });
    executor["get_stats"] = s::method("get_stats", &executor_stats,
                                      "The limiter's statistics plus \"running\" and "
                                      "\"exception\".");
    nb::object executor_class = s::make_class(m, "PeriodicExecutor", executor);
    executor_class.attr("_run") = s::c_method(executor_class, &g_run_def);
}

}  // namespace tolvar::utils
