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
// - A thread coming back from a `ReleaseGil` wait once the exit gate is closed
//   or the interpreter finalizes never returns to Python: it waits for the
//   process to end (see exit.hpp). While it waits without the GIL, the exit
//   guard does not count it as exposed.
#pragma once

#include "support/exit.hpp"
#include "support/python.hpp"

#include <chrono>
#include <mutex>
#include <thread>
#include <utility>

namespace tolvar::support {

class ReleaseGil {
public:
    ReleaseGil() noexcept : state_(interpreter_finalizing() ? nullptr : PyEval_SaveThread()) {
        if (state_ && exit_gate::current().depth > 0)
            exit_gate::record.exposed.store(0, std::memory_order_relaxed);
    }
    ~ReleaseGil() {
        if (!state_)
            return;
        // Exposed before the GIL is asked for (the store and the test of the
        // gate are sequentially consistent, as the guard's are), so that the
        // guard, which lets the GIL go while it waits, cannot let
        // finalization start while this thread is taking the GIL back.
        exit_gate::ThreadRecord &thread = exit_gate::current();
        thread.exposed.store(1);
        if (must_stay_out_of_python()) {
            thread.exposed.store(0);
            wait_for_process_exit();
        }
        PyEval_RestoreThread(state_);
        if (must_stay_out_of_python()) {
            PyEval_SaveThread();
            thread.exposed.store(0);
            wait_for_process_exit();
        }
        if (thread.depth == 0)
            thread.exposed.store(0, std::memory_order_relaxed);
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
