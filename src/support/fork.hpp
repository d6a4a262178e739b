// Zenoh after os.fork().
//
// Zenoh runs a session on runtime threads that it starts once per process,
// the first time a session opens. A child made by fork() has only the forking
// thread: whatever it hands to a session it inherited goes nowhere (a put
// returns as if sent), opening a new session waits for ever for threads that
// do not exist, and releasing an inherited Zenoh object (a session closes as
// it is freed) hangs the child at its exit. So, in a process forked after
// tolvar opened or was given a session (and in its descendants):
//
// - every call that would send, receive or open a session raises
//   RuntimeError (`raise_if_forked`): a publish, a read of what a subscriber
//   received, a service call, a new endpoint, node or session;
// - the os.register_at_fork hook makes the session manager forget its session
//   without closing it, and runs the other steps registered with
//   `at_fork_in_child` (counters of the parent's threads reset);
// - an inherited Zenoh object that tolvar would release is kept for good
//   instead (`keep_if_forked`), and a shutdown undeclares nothing.
//
// A child forked before any session opened uses Zenoh as any process does.
// The parent is never touched.
#pragma once

#include "support/python.hpp"

#include <atomic>
#include <string_view>

namespace tolvar::support {

namespace fork_state {
// Set before a session opens or an endpoint takes a session.
inline std::atomic<bool> zenoh_started{false};
// Set in the child by the fork hook when Zenoh had started in the parent;
// written only then, while the child has one thread.
inline bool zenoh_left_behind = false;
}  // namespace fork_state

// Notes that Zenoh runs (or is about to run) in this process.
inline void note_zenoh_started() noexcept { fork_state::zenoh_started.store(true, std::memory_order_relaxed); }

// True in a process forked after Zenoh had started.
inline bool forked_from_zenoh() noexcept { return fork_state::zenoh_left_behind; }

// Raises RuntimeError in a process forked after Zenoh had started, naming
// `what` ("Publisher for 'a/b'", "A new Zenoh session") and saying what to do
// instead.
[[noreturn]] void raise_forked(std::string_view what);
inline void raise_if_forked(std::string_view what) {
    if (forked_from_zenoh())
        raise_forked(what);
}

// In a process forked after Zenoh had started, keeps `object` alive for good:
// its release would reach the parent's runtime. True when it did.
bool keep_if_forked(nb::handle object) noexcept;

// Adds `step` to what the fork hook runs in the child, with the GIL held,
// when Zenoh had started in the parent. Errors it raises are reported as
// unraisable. Call while the package loads.
void at_fork_in_child(void (*step)());

// Registers the fork hook with os.register_at_fork. Call once while the
// package loads.
void install_fork_hook();

}  // namespace tolvar::support
