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
// - A thread coming back from a `ReleaseGil` wait goes on, also during the
//   exit hooks; in the exit's last steps, or if the finalizing interpreter
//   ends it as it takes the GIL back, it stays out for good there (see
//   exit.hpp). While it waits without the GIL, the exit does not count it as
//   exposed.
// - A wait for something that nothing signals is a poll, written with the
//   helpers at the end of this file: `poll_without_gil` when each try needs
//   the GIL (a Python call, a Python lock), `wait_without_gil` when the test
//   reads C++ state only (an atomic count), `poll_until` for such a test
//   under whatever the caller holds, `pause_without_gil` for one pause. Each
//   keeps the interval and time-out of its own wait.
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
        // Back inside the call before the GIL is asked for, and the exit's
        // last steps tested after that, as the exit sets them before it looks
        // for threads in calls: either it waits for this thread to leave its
        // call, or this thread sees the last steps begun and stays out.
        exit_gate::ThreadRecord &thread = exit_gate::current();
        if (thread.depth > 0)
            thread.exposed.store(1);
        if (exit_final())
            stay_out_for_good();
        restore_thread(state_);
        if (exit_final()) {
            PyEval_SaveThread();
            stay_out_for_good();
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
        if (release.released() && (exit_final() || interpreter_finalizing()))
            lock.unlock();  // the GIL will not come back: never stay with the mutex held
    }
    return lock;
}

// --- polling waits --------------------------------------------------------

enum class Signals {
    Ignore,
    Check,  // run pending signal handlers after each pause, as time.sleep does
};

// Sleeps `pause` without the GIL (not at all when it is not positive); with
// Signals::Check, then runs pending signal handlers, whose exception
// (KeyboardInterrupt on Ctrl-C, on the main thread) is thrown. Call with the
// GIL held.
template <class Rep, class Period>
void pause_without_gil(std::chrono::duration<Rep, Period> pause, Signals signals) {
    if (pause > pause.zero()) {
        ReleaseGil release;
        std::this_thread::sleep_for(pause);
    }
    if (signals == Signals::Check && PyErr_CheckSignals() != 0)
        throw nb::python_error();
}

// Calls `attempt()` with the GIL held until it returns true, pausing
// `interval` between tries as `pause_without_gil` does. A time-out is the
// attempt's to test (it returns true to end the wait), so that each wait
// keeps its own clock and its own order of test and time-out. Nothing runs
// before the first try: a wait that rarely waits costs one call.
template <class Attempt, class Rep, class Period>
void poll_without_gil(Attempt &&attempt, std::chrono::duration<Rep, Period> interval, Signals signals) {
    while (!attempt())
        pause_without_gil(interval, signals);
}

// Tests `ready()` every `interval` until it returns true or `deadline`
// passes; true when it is ready. Touches no Python: the caller decides what
// it holds.
template <class Ready, class Rep, class Period>
bool poll_until(Ready &&ready, std::chrono::duration<Rep, Period> interval,
                std::chrono::steady_clock::time_point deadline) {
    while (!ready()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(interval);
    }
    return true;
}

// `poll_until` with the GIL released for the whole wait: `ready` reads C++
// state only (atomics), never a Python object. Call with the GIL held.
template <class Ready, class Rep, class Period>
bool wait_without_gil(Ready &&ready, std::chrono::duration<Rep, Period> interval,
                      std::chrono::steady_clock::time_point deadline) {
    ReleaseGil release;
    return poll_until(std::forward<Ready>(ready), interval, deadline);
}

}  // namespace tolvar::support
