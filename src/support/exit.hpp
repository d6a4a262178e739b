// The exit gate: how the threads still inside tolvar when the program exits
// get out of it without aborting the process.
//
// Once the interpreter finalizes, CPython (3.12 and 3.13) ends any other
// thread that takes the GIL back with pthread_exit. Its forced unwinding runs
// the destructors of the C++ frames it crosses without the GIL, and a
// catch-all handler that does not rethrow it (nanobind's function dispatch,
// the Rust bindings of Zenoh) aborts the process. Before that, the exit hooks
// run, and they may need what another thread holds (loguru's and logging's
// locks, a queue an exit hook drains, a worker it joins). So the exit has
// three stages:
//
// 1. `begin_exit`, called by the session manager's exit hook once the
//    interpreter has joined its non-daemon threads, closes the gate
//    (`exiting()` is true from then on), runs the wakers (`wake_at_exit`) and
//    waits, without the GIL, for the threads that were inside a call from
//    Python (a `CallScope`) to leave it: up to a second, or 5.1 s for one
//    inside a Zenoh call that may block (`ZenohCall`; Zenoh gives up such a
//    put after 5 s by default, and it must not come back while the
//    interpreter finalizes). Then the session manager shuts the endpoints
//    down and closes the session.
// 2. The exit guard, the last exit hook tolvar registers
//    (`install_exit_guard`), begins the last steps once every exit hook has
//    run: `exit_final()` is true from then on, and the finishers run
//    (`finish_at_exit`: the callback threads are ended).
// 3. The interpreter finalizes.
//
// What the code of tolvar does for it:
//
// - Every Python-callable binding opens a CallScope around its call, so that
//   the exit waits for a thread inside it and a thread that finalization ends
//   inside it stops before nanobind's dispatcher. The helpers of binding.hpp
//   add it (`exit_safe`); the few bindings made otherwise are listed with
//   their reasons in tools/check-bindings.py, which `make test` runs and
//   which refuses any other.
// - A call that finds `exiting()` answers at once and makes no Zenoh call, so
//   that its thread goes on and lets go of what it holds: a send is dropped, a
//   wait or a client call ends with nothing, a new session or endpoint is
//   refused (`raise_exiting`), a callback from Zenoh returns, and a shutdown
//   or finaliser does nothing (`exit_begun()`: the exit shuts everything down
//   itself). No log record is written during the exit.
// - A call into user code (a codec, handler, callback or log sink, or a
//   method a subclass may override) goes through `call_user`, and a Zenoh
//   call that may block runs inside a `ZenohCall`. A thread that finalization
//   ends in user code stops at the nearest `UnwindStop`, or else at its
//   call's scope, before any handler that would abort: the destructors
//   between the two run without the GIL, where freeing an object is unsafe.
//   One that comes back from user code in the last steps stays out for good,
//   so that a callback thread never goes back into Zenoh.
// - The GIL is given up with `ReleaseGil` (gil.hpp), whose way back
//   (`restore_thread`) keeps a thread that finalization ends there out for
//   good instead of unwinding it.
//
// `raise_exiting` raises RuntimeError, `install_exit_guard` raises when the
// guard cannot be registered, and `call_user` raises what the user code
// raises; the tests of the exit's stages and the scopes never raise, and the
// exit ignores what its wakers and finishers raise.
#pragma once

#include "support/python.hpp"

#include <atomic>
#include <utility>

namespace tolvar::support {

inline bool interpreter_finalizing() noexcept {
#if PY_VERSION_HEX >= 0x030D0000
    return Py_IsFinalizing() != 0;
#else
    return _Py_IsFinalizing() != 0;
#endif
}

// True when this thread has a Python thread state attached, which it does
// whenever it holds the GIL. A thread that finalization ends is unwound from
// inside a GIL take, before any state is attached.
inline bool thread_state_attached() noexcept {
#if PY_VERSION_HEX >= 0x030D0000
    return PyThreadState_GetUnchecked() != nullptr;
#else
    return _PyThreadState_UncheckedGet() != nullptr;
#endif
}

namespace exit_gate {
// Set by `begin_exit`: the exit has begun.
inline std::atomic<bool> closing{false};
// Set by the exit guard before its last steps (see the top of this file).
inline std::atomic<bool> final_steps{false};
// The thread running the exit hooks (and finalization): it always goes on.
inline std::atomic<unsigned long> exit_thread{0};

// What the exit knows of one thread; only that thread writes it.
struct ThreadRecord {
    int depth = 0;                   // calls now open, nested ones included
    std::atomic<bool> counted{false}; // the outermost open call began before the exit
    std::atomic<int> exposed{0};     // 1 inside a call but not waiting in ReleaseGil,
                                     // or taking the GIL back after such a wait
    std::atomic<int> in_user{0};     // 1 while the innermost scope is user code (UnwindStop)
    std::atomic<int> in_zenoh{0};    // 1 inside a Zenoh call that may block (ZenohCall)
    ThreadRecord *prev = nullptr, *next = nullptr;  // the exit's list, under its mutex
};

// This thread's record, in static TLS (initial-exec): every call reaches it,
// and the call to __tls_get_addr of the general model is a measurable part
// of a publish; glibc keeps far more static TLS for modules loaded later than
// the few bytes this takes.
[[gnu::tls_model("initial-exec")]] inline thread_local ThreadRecord record;
[[gnu::tls_model("initial-exec")]] inline thread_local bool listed = false;

// Puts this thread's record in the exit's list (once per thread).
void list_current() noexcept;

inline ThreadRecord &current() noexcept {
    if (!listed)
        list_current();
    return record;
}
}  // namespace exit_gate

// Stops the calling thread, which holds no GIL, for good: it no longer counts
// as exposed, and it blocks until the process ends.
//
// It never returns, but is not declared [[noreturn]]: AddressSanitizer's
// instrumentation would call __asan_handle_no_return before it, and that
// checks a buffer of its own on the stack below the caller. A thread that
// finalization ends is unwound by pthread_exit, which AddressSanitizer does
// not follow, so the frames unwound there keep their poisoned redzones, and
// the check reports an overflow (a "WRITE of size 24") that is none.
void stay_out_for_good() noexcept;

inline bool is_exit_thread() noexcept {
    return exit_gate::exit_thread.load() == PyThread_get_thread_ident();
}

// True once the exit has begun, on every thread: a call gets its answer at
// once (a send is dropped, a wait ends with nothing), makes no Zenoh call and
// writes no log record.
inline bool exiting() noexcept { return exit_gate::closing.load(); }

// True once the exit has begun, on every thread but the exiting one: what the
// exit does itself (shutdowns, the clean-up) is not done again by others.
inline bool exit_begun() noexcept { return exiting() && !is_exit_thread(); }

// True once the last steps of the exit have begun (every exit hook has run,
// the interpreter is about to finalize), on every thread but the exiting one.
inline bool exit_final() noexcept {
    return exit_gate::final_steps.load() && !is_exit_thread();
}

// Stops this thread for good, letting the GIL go, once `exit_final()`. Call
// with the GIL held.
void stop_if_exit_final() noexcept;

// PyEval_RestoreThread(state), for a thread that gave the GIL up inside
// tolvar. A thread that the finalizing interpreter ends there stays out for
// good instead of being unwound through tolvar's frames.
void restore_thread(PyThreadState *state) noexcept;

// Raises RuntimeError: once the exit has begun, no session is opened or
// handed out and no endpoint is declared.
[[noreturn]] void raise_exiting();

// The scope of one call from Python into tolvar. Construct and destroy with
// the GIL held; nothing else about the call changes. A call that begins once
// the exit has begun is not counted (the exit does not wait for it before
// its clean-up): it gets its answer at once. One that begins in the exit's
// last steps stays out for good.
//
// The record is written with relaxed stores: entering and leaving happen with
// the GIL held, and the exit closes the gate and begins its last steps with
// the GIL held too, so the GIL orders a thread's entry against them; the exit
// only polls for the records to fall back to 0.
class CallScope {
public:
    CallScope() noexcept {
        exit_gate::ThreadRecord &thread = exit_gate::current();
        if (thread.depth++ == 0) {
            thread.counted.store(!exit_gate::closing.load(std::memory_order_relaxed), std::memory_order_relaxed);
            thread.exposed.store(1, std::memory_order_relaxed);
        }
        // Only this thread writes its record: a load and a store, not an
        // atomic exchange, which would cost a locked instruction per call.
        was_in_user_ = thread.in_user.load(std::memory_order_relaxed);
        thread.in_user.store(0, std::memory_order_relaxed);
        if (exit_gate::final_steps.load(std::memory_order_relaxed))
            stop_if_exit_final();
    }
    ~CallScope() {
        if (!thread_state_attached())
            stay_out_for_good();
        exit_gate::record.in_user.store(was_in_user_, std::memory_order_relaxed);
        if (--exit_gate::record.depth == 0)
            exit_gate::record.exposed.store(0, std::memory_order_relaxed);
    }
    CallScope(const CallScope &) = delete;
    CallScope &operator=(const CallScope &) = delete;

private:
    int was_in_user_;
};

// Declared just before a call into user code (a codec, handler, callback or
// log sink), in a scope holding only that call: a thread that finalization
// ends inside that code stops here, before the destructors of this frame and
// of its callers run without the GIL.
class UnwindStop {
public:
    UnwindStop() noexcept : was_in_user_(exit_gate::current().in_user.load(std::memory_order_relaxed)) {
        exit_gate::record.in_user.store(1, std::memory_order_relaxed);
    }
    ~UnwindStop() {
        if (!thread_state_attached())
            stay_out_for_good();
        exit_gate::record.in_user.store(was_in_user_, std::memory_order_relaxed);
    }
    UnwindStop(const UnwindStop &) = delete;
    UnwindStop &operator=(const UnwindStop &) = delete;

private:
    int was_in_user_;
};

// fn(args...) behind an UnwindStop: a call into user code, or into a method
// that a subclass may override. A thread that comes back from it in the
// exit's last steps stays out for good: a callback thread so never goes back
// into Zenoh.
template <class... Args>
nb::object call_user(nb::handle fn, Args &&...args) {
    nb::object result;
    {
        UnwindStop stop;
        result = fn(std::forward<Args>(args)...);
    }
    if (exit_gate::final_steps.load(std::memory_order_relaxed))
        stop_if_exit_final();
    return result;
}

// The scope of a call into Zenoh that may block for long: a put that
// congestion holds back, a reply to a query. The exit waits for such a call
// longer than for others (see the top of this file). Construct with the GIL
// held, inside a CallScope.
class ZenohCall {
public:
    ZenohCall() noexcept { exit_gate::current().in_zenoh.store(1, std::memory_order_relaxed); }
    ~ZenohCall() { exit_gate::record.in_zenoh.store(0, std::memory_order_relaxed); }
    ZenohCall(const ZenohCall &) = delete;
    ZenohCall &operator=(const ZenohCall &) = delete;
};

// The binding annotation that opens a CallScope around a function; the
// helpers of binding.hpp add it to every binding they make.
inline constexpr nb::call_guard<CallScope> exit_safe{};

// Registers the exit guard with atexit, and with it the last steps. Call once
// while the package loads, before anything else of tolvar's registers an exit
// hook, so that it runs last of tolvar's hooks.
void install_exit_guard();

// Begins the exit on the calling thread, once: closes the gate, runs the
// wakers and waits (without the GIL) until the other threads are out of the
// calls they were in, or the waits above have passed. Call with the GIL held,
// from an exit hook; the exit guard calls it too.
void begin_exit();

// True when the exit found a thread held inside a Zenoh call (ZenohCall) for
// longer than a normal call takes: a peer that does not read, which a
// graceful close of the session would wait for until Zenoh's time-out.
bool exit_found_zenoh_held() noexcept;

// Adds `wake` to what the exit runs, with the GIL held, once the gate is
// closed: it should end waits that would otherwise last (a reply receiver
// that Zenoh may keep open for seconds). Errors it raises are ignored.
void wake_at_exit(void (*wake)());

// Adds `finish` to the exit's last steps, run with the GIL held once every
// exit hook has run and `exit_final()` holds. Errors it raises are ignored.
void finish_at_exit(void (*finish)());

}  // namespace tolvar::support
