#include "api/callback_threads.hpp"

#include "support/capi.hpp"
#include "support/exit.hpp"
#include "support/fork.hpp"
#include "support/gil.hpp"
#include "support/guard.hpp"

#include <atomic>
#include <chrono>

namespace tolvar::api {
namespace {

// Endpoints with a callback declaration (weakref.WeakSet), shut down by the
// exit guard.
PyObject *g_exit_set = nullptr;
// Callback threads whose declaration has ended (weakref.WeakSet of threads).
PyObject *g_ending_threads = nullptr;
// Callback threads started by declarations that have not reached their end.
std::atomic<int> g_live_declarations{0};
// Callback threads inside tolvar's callbacks: in user code, or stopped there
// for good by the exit; either way not in Zenoh's code.
std::atomic<int> g_in_callbacks{0};

void shut_down_tracked_endpoints(const char *where) {
    nb::list members = support::list_of(g_exit_set);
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
    nb::list threads = support::list_of(g_ending_threads);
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
    if (g_ending_threads)
        nb::handle(g_ending_threads).attr("clear")();
}

void start_exit_tracking() {
    if (g_exit_set)
        return;
    support::at_fork_in_child(&forget_parent_callback_threads);
    nb::module_ weakref = nb::module_::import_("weakref");
    nb::object endpoints = weakref.attr("WeakSet")();
    nb::object threads = weakref.attr("WeakSet")();
    support::finish_at_exit(&finish_callback_threads);
    g_exit_set = endpoints.release().ptr();
    g_ending_threads = threads.release().ptr();
}

// zenoh-python runs a declaration's callbacks on a threading.Thread that it
// makes on the declaring thread, and a new Thread takes the daemon flag of the
// thread that makes it. A non-daemon callback thread keeps the process from
// exiting for as long as a callback runs (for ever, for a callback blocked
// for good): the interpreter joins such threads before it runs its exit
// hooks. So the declaring thread counts as a daemon while it declares, and
// every callback thread is a daemon that the exit stops like any other.
// Threading has no public way to choose the daemon flag of a thread made for
// us: this sets the flag that Thread.__init__ reads, `_daemonic`, and puts it
// back; where that flag does not exist, nothing changes.
class DeclaringAsDaemon {
public:
    DeclaringAsDaemon() {
        thread_ = nb::module_::import_("threading").attr("current_thread")();
        PyObject *was = PyObject_GetAttrString(thread_.ptr(), "_daemonic");
        if (!was) {
            PyErr_Clear();
            return;
        }
        was_ = nb::steal(was);
        if (PyObject_SetAttrString(thread_.ptr(), "_daemonic", Py_True) != 0) {
            PyErr_Clear();
            was_ = nb::object();
        }
    }
    ~DeclaringAsDaemon() {
        if (!was_.is_valid())
            return;
        PyObject *exc = PyErr_GetRaisedException();
        if (PyObject_SetAttrString(thread_.ptr(), "_daemonic", was_.ptr()) != 0)
            PyErr_Clear();
        PyErr_SetRaisedException(exc);
    }
    DeclaringAsDaemon(const DeclaringAsDaemon &) = delete;
    DeclaringAsDaemon &operator=(const DeclaringAsDaemon &) = delete;

private:
    nb::object thread_, was_;
};

// The drop function of every callback declaration: zenoh-python runs it on
// the callback thread as that thread ends, with the GIL held.
// The thread is added before it is counted out, so that the exit guard, once
// the count is zero, finds every thread still ending.
void callback_thread_ending() {
    try {
        nb::handle(g_ending_threads).attr("add")(nb::module_::import_("threading").attr("current_thread")());
    } catch (nb::python_error &) {
        // Nothing may go back into Zenoh; the guard's wait for the count still
        // covered this thread.
    }
    g_live_declarations.fetch_sub(1);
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

}  // namespace

nb::object declare_with_callback(nb::handle endpoint, const char *declare_method, nb::handle key,
                                 const char *callback_attr) {
    static PyObject *drop = nb::cpp_function(&callback_thread_ending, nb::name("callback_thread_ending"))
                                .release()
                                .ptr();
    start_exit_tracking();
    nb::object declare = endpoint.attr("_session").attr(declare_method);
    nb::object handler = nb::module_::import_("zenoh.handlers").attr("Callback")(endpoint.attr(callback_attr),
                                                                                  nb::handle(drop));
    g_live_declarations.fetch_add(1);
    nb::object declaration;
    try {
        DeclaringAsDaemon daemon;
        declaration = declare(key, handler);
    } catch (nb::python_error &) {
        if (!started_callback_thread(key))
            g_live_declarations.fetch_sub(1);
        throw;
    }
    nb::handle(g_exit_set).attr("add")(endpoint);
    return declaration;
}

bool CallbackScope::enter() noexcept {
    g_in_callbacks.fetch_add(1);
    if (!support::exit_begun())
        return true;
    g_in_callbacks.fetch_sub(1);
    return false;
}

void CallbackScope::leave() noexcept { g_in_callbacks.fetch_sub(1); }

}  // namespace tolvar::api
