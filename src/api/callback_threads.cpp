#include "api/callback_threads.hpp"

#include "support/binding.hpp"
#include "support/capi.hpp"
#include "support/exit.hpp"
#include "support/fork.hpp"
#include "support/gil.hpp"
#include "support/guard.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <semaphore>
#include <utility>

namespace tolvar::api {
namespace {

// Endpoints with a callback declaration (weakref.WeakSet), shut down by the
// exit guard.
support::ProcessLifetimeRef g_exit_set;
// Callback threads whose declaration has ended (weakref.WeakSet of threads).
support::ProcessLifetimeRef g_ending_threads;
// Callback threads started by declarations that have not reached their end.
std::atomic<int> g_live_declarations{0};
// Callback threads inside tolvar's callbacks: in user code, or stopped there
// for good by the exit; either way not in Zenoh's code.
std::atomic<int> g_in_callbacks{0};

void shut_down_tracked_endpoints(const char *where) {
    nb::list members = support::list_of(g_exit_set.get());
    for (nb::handle endpoint : members) {
        try {
            endpoint.attr("shutdown")();
        } catch (...) {
            support::report_unraisable(where);
        }
    }
}

// The exit guard's last step: every endpoint with a callback declaration is
// shut down (node-mode ones are not registered, and others may have been
// declared since the clean-up), and the callback threads that are in Zenoh's
// code are waited for until they end: one that the interpreter's
// finalization caught there would abort the process. Those inside tolvar's
// callbacks are in user code or stopped, and are not waited for.
void finish_callback_threads() {
    shut_down_tracked_endpoints("shutting down an endpoint at exit");
    using clock = std::chrono::steady_clock;
    const auto give_up = clock::now() + std::chrono::seconds(1);
    support::wait_without_gil([] { return g_live_declarations.load() - g_in_callbacks.load() <= 0; },
                              std::chrono::microseconds(200), give_up);
    nb::list threads = support::list_of(g_ending_threads.get());
    nb::object current = nb::module_::import_("threading").attr("current_thread")();
    for (nb::handle thread : threads) {
        if (thread.is(current))
            continue;
        double left = std::chrono::duration<double>(give_up - clock::now()).count();
        thread.attr("join")(left > 0 ? left : 0.0);
    }
}

// In a child forked after Zenoh had started, the parent's callback threads
// are gone: nothing is left to wait for at exit.
void forget_parent_callback_threads() {
    g_live_declarations.store(0);
    g_in_callbacks.store(0);
    if (g_ending_threads.ptr)
        g_ending_threads.get().attr("clear")();
}

void start_exit_tracking() {
    if (g_exit_set.ptr)
        return;
    support::at_fork_in_child(&forget_parent_callback_threads);
    nb::module_ weakref = nb::module_::import_("weakref");
    nb::object endpoints = weakref.attr("WeakSet")();
    nb::object threads = weakref.attr("WeakSet")();
    support::finish_at_exit(&finish_callback_threads);
    g_exit_set.set(endpoints);
    g_ending_threads.set(threads);
}

// Whether a declaration that raised had started its callback thread: Zenoh
// reads the key before the callback, and starts the thread as it reads the
// callback, so any failure after a valid key comes with a thread (that ends
// at once, through the drop function).
bool started_callback_thread(nb::handle key) {
    try {
        nb::module_::import_("zenoh").attr("KeyExpr")(key);
        return true;
    } catch (nb::python_error &) {
        return false;
    }
}

// declare(key, handler), counting the callback thread it starts.
nb::object declare_counted(nb::handle declare, nb::handle key, nb::handle handler) {
    g_live_declarations.fetch_add(1);
    try {
        return declare(key, handler);
    } catch (nb::python_error &) {
        if (!started_callback_thread(key))
            g_live_declarations.fetch_sub(1);
        throw;
    }
}

// zenoh-python runs a declaration's callbacks on a threading.Thread that it
// makes on the declaring thread, and a new Thread takes the daemon flag of the
// thread that makes it. A non-daemon callback thread keeps the process from
// exiting for as long as a callback runs (for ever, for a callback blocked
// for good): the interpreter joins such threads before it runs its exit
// hooks. So a declaration asked for on a thread that is not a daemon is made
// on a short-lived daemon thread of its own, and every callback thread is a
// daemon that the exit ends like any other. Nothing about the asking thread
// changes.
//
// The asking thread waits for the declaration without the GIL and without
// running signal handlers, so that it always gets the declaration back. Only
// Thread.start() may be interrupted (it waits for the thread to begin): the
// declaration that the thread then makes anyway is undeclared by whichever of
// the two threads comes second.
struct DaemonDeclaration {
    enum Phase { Running, Done, Abandoned };
    std::atomic<int> phase{Running};
    std::binary_semaphore finished{0};  // released once Done
    // Written by the daemon thread before Done, read by the asking one after.
    PyObject *result = nullptr;  // the declaration
    PyObject *error = nullptr;   // or the exception that the declaration raised

    // The daemon thread's end: Done, or, when the asking thread has given up,
    // the declaration undone.
    void finish(nb::object made, PyObject *raised) {
        int running = Running;
        result = made.is_valid() ? made.release().ptr() : nullptr;
        error = raised;
        if (phase.compare_exchange_strong(running, Done))
            finished.release();
        else
            undo();
    }
    // The asking thread gives up; the declaration, if already made, is undone.
    void abandon() {
        int running = Running;
        if (!phase.compare_exchange_strong(running, Abandoned))
            undo();
    }
    void undo() {
        nb::object made = nb::steal(std::exchange(result, nullptr));
        Py_CLEAR(error);
        if (made.is_valid()) {
            try {
                made.attr("undeclare")();
            } catch (nb::python_error &) {
            }
        }
    }
};

nb::object declare_on_daemon_thread(nb::handle declare, nb::handle key, nb::handle handler) {
    auto state = std::make_shared<DaemonDeclaration>();
    nb::object call = nb::borrow(declare), k = nb::borrow(key), h = nb::borrow(handler);
    nb::object body = support::function("declare", [state, call, k, h]() {
        nb::object made;
        PyObject *raised = nullptr;
        try {
            made = declare_counted(call, k, h);
        } catch (...) {
            support::pass_forced_unwind();
            support::set_error_from_current();
            raised = PyErr_GetRaisedException();
        }
        state->finish(std::move(made), raised);
    });
    nb::object thread = nb::module_::import_("threading")
                            .attr("Thread")("target"_a = body, "daemon"_a = true, "name"_a = "tolvar-declare");
    try {
        thread.attr("start")();
    } catch (...) {
        support::pass_forced_unwind();
        state->abandon();
        throw;
    }
    {
        support::ReleaseGil release;
        state->finished.acquire();
    }
    if (state->error) {
        PyErr_SetRaisedException(std::exchange(state->error, nullptr));
        throw nb::python_error();
    }
    return nb::steal(std::exchange(state->result, nullptr));
}

// declare(key, handler) so that the callback thread it starts is a daemon.
nb::object declare_as_daemon(nb::handle declare, nb::handle key, nb::handle handler) {
    nb::object current = nb::module_::import_("threading").attr("current_thread")();
    if (support::is_true(current.attr("daemon")))
        return declare_counted(declare, key, handler);
    return declare_on_daemon_thread(declare, key, handler);
}

// The drop function of every callback declaration: zenoh-python runs it on
// the callback thread as that thread ends, with the GIL held.
// The thread is added before it is counted out, so that the exit guard, once
// the count is zero, finds every thread still ending.
void callback_thread_ending() {
    try {
        g_ending_threads.get().attr("add")(nb::module_::import_("threading").attr("current_thread")());
    } catch (nb::python_error &) {
        // Nothing may go back into Zenoh; the guard's wait for the count still
        // covered this thread.
    }
    g_live_declarations.fetch_sub(1);
}

}  // namespace

nb::object declare_with_callback(nb::handle endpoint, const char *declare_method, nb::handle key,
                                 const char *callback_attr) {
    static const support::ProcessLifetimeRef drop =
        support::ProcessLifetimeRef::of(nb::cpp_function(&callback_thread_ending, nb::name("callback_thread_ending")));
    start_exit_tracking();
    nb::object declare = endpoint.attr("_session").attr(declare_method);
    nb::object handler = nb::module_::import_("zenoh.handlers").attr("Callback")(endpoint.attr(callback_attr),
                                                                                  drop.get());
    nb::object declaration = declare_as_daemon(declare, key, handler);
    g_exit_set.get().attr("add")(endpoint);
    return declaration;
}

bool CallbackScope::enter() noexcept {
    g_in_callbacks.fetch_add(1);
    if (!support::exit_begun())
        return true;
    g_in_callbacks.fetch_sub(1);
    return false;
}

// Counted out before the exit's last steps are tested, as the exit guard sets
// them before it counts: either the guard waits for this thread to end in
// Zenoh's code, or this thread sees the last steps begun and stays out, counted
// in again so that the guard does not wait for it.
void CallbackScope::leave() noexcept {
    g_in_callbacks.fetch_sub(1);
    if (support::exit_final()) {
        g_in_callbacks.fetch_add(1);
        support::stop_if_exit_final();
    }
}

}  // namespace tolvar::api
