/*
 * Forgets the parent's Zenoh state after os.fork(). A hook registered once with
 * os.register_at_fork runs in the child. Only if the parent had noted Zenoh as started, it marks
 * the child as left behind and runs each step added with at_fork_in_child, in the order they were
 * added. Later calls read that flag to raise RuntimeError with advice, or to keep objects alive
 * instead of releasing them.
 */
#include "support/fork.hpp"

#include "support/binding.hpp"
#include "support/capi.hpp"
#include "support/guard.hpp"

#include <string>
#include <vector>

namespace tolvar::support {
namespace {

// Run by the fork hook in the child; changed only while the package loads.
std::vector<void (*)()> g_child_steps;
bool g_hook_installed = false;

constexpr std::string_view kAdvice =
    ": Zenoh's threads stay in the parent process of a fork, so nothing would be sent or received. "
    "Create endpoints in a process started with multiprocessing's 'spawn' or 'forkserver' method, or "
    "fork before any Zenoh session is opened and create them after the fork.";

void after_fork_in_child() {
    if (!fork_state::zenoh_started.load(std::memory_order_relaxed))
        return;
    // Set before any step runs, so each step already sees the child as left behind.
    fork_state::zenoh_left_behind = true;
    for (void (*step)() : g_child_steps) {
        try {
            step();
        } catch (...) {
            // A forced unwind passes on; any other failure of one step is reported, and the steps
            // after it still run.
            pass_forced_unwind();
            report_unraisable("forgetting the parent's Zenoh state after os.fork()");
        }
    }
}

}  // namespace

[[noreturn]] void raise_forked(std::string_view what) {
    std::string message(what);
    message += kAdvice;
    raise(PyExc_RuntimeError, message);
}

bool keep_if_forked(nb::handle object) noexcept {
    if (!forked_from_zenoh())
        return false;
    keep_for_good(object);
    return true;
}

void at_fork_in_child(void (*step)()) { g_child_steps.push_back(step); }

void install_fork_hook() {
    if (g_hook_installed)
        return;
    nb::object hook = function("_tolvar_after_fork_in_child", &after_fork_in_child);
    nb::module_::import_("os").attr("register_at_fork")("after_in_child"_a = hook);
    g_hook_installed = true;
}

}  // namespace tolvar::support
