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
#pragma once

#include "support/python.hpp"

#include <mutex>
#include <utility>

namespace tolvar::support {

inline bool interpreter_finalizing() noexcept { return _Py_IsFinalizing() != 0; }

class ReleaseGil {
public:
    ReleaseGil() noexcept : state_(interpreter_finalizing() ? nullptr : PyEval_SaveThread()) {}
    ~ReleaseGil() {
        if (state_)
            PyEval_RestoreThread(state_);
    }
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
    }
    return lock;
}

// Holds a Python lock (a threading.Lock object) for a scope. This is the lock
// for sections that run Python code, which a C++ mutex must never cover:
// `acquire` releases the GIL while it waits and is interruptible on the main
// thread. The release keeps an exception in flight intact.
class PyLockGuard {
public:
    explicit PyLockGuard(nb::object lock) : lock_(std::move(lock)) { lock_.attr("acquire")(); }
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
