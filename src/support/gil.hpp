// GIL and lock discipline.
//
// - A C++ mutex is never waited on while holding the GIL: `lock_without_gil`
//   tries first and releases the GIL only when it has to wait.
// - No Python code runs, and no Python object is freed, while a C++ mutex is
//   held: critical sections touch C++ state only. Copy Python references out
//   of a section and drop them after it ends.
// - Blocking waits release the GIL with `ReleaseGil`, which keeps the GIL when
//   the interpreter is finalizing: a thread that tried to take it back then
//   would never return.
// - Python 3.12 ends a thread that takes the GIL back once the interpreter
//   finalizes (a daemon thread at exit) with pthread_exit, whose unwinding
//   cannot cross the C++ frames above it: std::terminate, an abort at exit.
//   So a thread coming back from a `ReleaseGil` wait after the exit guard
//   closed (the last exit hook, `install_exit_guard`) or once the interpreter
//   finalizes never returns to Python: it waits for the process to end.
#pragma once

#include "support/python.hpp"

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <utility>

namespace tolvar::support {

inline bool interpreter_finalizing() noexcept { return _Py_IsFinalizing() != 0; }

// State of the exit guard. `exit_closing` is set by the guard; `exit_in_flight`
// counts threads taking the GIL back in ~ReleaseGil; `exit_thread` is the
// thread running the guard (and finalization), which always goes on.
inline std::atomic<bool> exit_closing{false};
inline std::atomic<int> exit_in_flight{0};
inline std::atomic<unsigned long> exit_thread{0};

// Blocks the calling thread, which holds no GIL, until the process ends.
[[noreturn]] void wait_for_process_exit() noexcept;

// Registers the exit guard with atexit. Call once while the package loads,
// before anything else registers an exit hook, so that it runs last: it then
// closes the gate and lets the threads already taking the GIL back through.
void install_exit_guard();

// True when this thread, coming back from a `ReleaseGil` wait now, would stay
// out of Python for good. Callable without the GIL.
inline bool must_stay_out_of_python() noexcept {
    return exit_thread.load() != PyThread_get_thread_ident() &&
           (exit_closing.load() || interpreter_finalizing());
}

class ReleaseGil {
public:
    ReleaseGil() noexcept : state_(interpreter_finalizing() ? nullptr : PyEval_SaveThread()) {}
    ~ReleaseGil() {
        if (!state_)
            return;
        exit_in_flight.fetch_add(1);
        if (must_stay_out_of_python()) {
            exit_in_flight.fetch_sub(1);
            wait_for_process_exit();
        }
        PyEval_RestoreThread(state_);
        exit_in_flight.fetch_sub(1);
        if (must_stay_out_of_python()) {
            PyEval_SaveThread();
            wait_for_process_exit();
        }
    }
    // False when the GIL was kept (the interpreter was finalizing).
    bool released() const noexcept { return state_ != nullptr; }
    ReleaseGil(const ReleaseGil &) = delete;
    ReleaseGil &operator=(const ReleaseGil &) = delete;

private:
    PyThreadState *state_;
};

// Takes `m`, releasing the GIL only if the mutex is contended. Call with the
// GIL held.
template <class Mutex>
[[nodiscard]] std::unique_lock<Mutex> lock_without_gil(Mutex &m) {
    std::unique_lock<Mutex> lock(m, std::try_to_lock);
    if (!lock.owns_lock()) {
        ReleaseGil release;
        lock.lock();
        if (release.released() && must_stay_out_of_python())
            lock.unlock();  // never stay parked with the mutex held
    }
    return lock;
}

// Holds a Python lock (a threading.Lock object) for a scope. This is the lock
// for sections that run Python code, which a C++ mutex must never cover. A
// contended lock is polled with the GIL released through `ReleaseGil` rather
// than waited for in `acquire`: a daemon thread still waiting when the
// interpreter exits is then parked instead of unwound through C++ frames.
// Signals are checked between polls, so Ctrl-C ends a wait on the main thread.
// The release keeps an exception in flight intact.
class PyLockGuard {
public:
    explicit PyLockGuard(nb::object lock) : lock_(std::move(lock)) {
        static PyObject *acquire = PyUnicode_InternFromString("acquire");
        for (;;) {
            PyObject *got = PyObject_CallMethodOneArg(lock_.ptr(), acquire, Py_False);
            if (!got)
                throw nb::python_error();
            bool taken = got == Py_True;
            Py_DECREF(got);
            if (taken)
                return;
            {
                ReleaseGil release;
                std::this_thread::sleep_for(std::chrono::microseconds(250));
            }
            if (PyErr_CheckSignals() != 0)
                throw nb::python_error();
        }
    }
    ~PyLockGuard() {
        PyObject *exc = PyErr_GetRaisedException();
        PyObject *r = PyObject_CallMethod(lock_.ptr(), "release", nullptr);
        if (r)
            Py_DECREF(r);
        else
            PyErr_Clear();
        PyErr_SetRaisedException(exc);
    }
    PyLockGuard(const PyLockGuard &) = delete;
    PyLockGuard &operator=(const PyLockGuard &) = delete;

private:
    nb::object lock_;
};

}  // namespace tolvar::support
