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

}  // namespace tolvar::support
