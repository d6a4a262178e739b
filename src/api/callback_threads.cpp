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
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

namespace tolvar::api {
namespace {

// Objects held weakly without a callback, so that one that dies runs no
// Python code for it. A weakref.WeakSet runs its callback wherever a member
// dies, on the main thread too, where a pending signal's handler then runs
// inside that callback and its exception (KeyboardInterrupt, SystemExit) is
// lost. Dead references are dropped as the list grows.
class WeakList {
public:
    void add(nb::handle object) {
        if (!refs_.ptr)
            refs_.set(nb::list());
        nb::object ref = support::checked(PyWeakref_NewRef(object.ptr(), nullptr));
        if (PyList_Append(refs_.ptr, ref.ptr()) != 0)
            throw nb::python_error();
        if (PyList_GET_SIZE(refs_.ptr) > 2 * kept_ + 64) {
            nb::list kept;
            for (nb::handle each : nb::borrow<nb::list>(refs_.get()))
                if (!referent(each).is_none())
                    kept.append(each);
            kept_ = PyList_GET_SIZE(kept.ptr());
            refs_.set(std::move(kept));
        }
    }
    // The objects alive now.
    nb::list alive() const {
        nb::list objects;
        if (refs_.ptr)
            for (nb::handle each : support::list_of(refs_.get())) {
                nb::object object = referent(each);
                if (!object.is_none())
                    objects.append(object);
            }
        return objects;
    }
    void clear() {
        if (refs_.ptr)
            refs_.set(nb::list());
        kept_ = 0;
    }

private:
    static nb::object referent(nb::handle ref) { return support::checked(PyObject_CallNoArgs(ref.ptr())); }
    support::ProcessLifetimeRef refs_;
    Py_ssize_t kept_ = 0;
};

// Endpoints with a callback declaration, shut down by the exit guard.
WeakList g_exit_set;
// Callback threads whose declaration has ended.
WeakList g_ending_threads;
// Callback threads started by declarations that have not reached their end.
std::atomic<int> g_live_declarations{0};
// Callback threads inside tolvar's callbacks: in user code, or stopped there
// for good by the exit; either way not in Zenoh's code.
std::atomic<int> g_in_callbacks{0};

void shut_down_tracked_endpoints(const char *where) {
    nb::list members = g_exit_set.alive();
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
    nb::list threads = g_ending_threads.alive();
    nb::object current = nb::module_::import_("threading").attr("current_thread")();
    for (nb::handle thread : threads) {
        if (thread.is(current))
            continue;
        double left = std::chrono::duration<double>(give_up - clock::now()).count();
        thread.attr("join")(left > 0 ? left : 0.0);
    }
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
// by the declaring thread, "tolvar-declare": one daemon thread, started the
// first time it is needed, that makes the declarations asked of it in turn and
// waits without the GIL in between. Nothing about the asking thread changes.
//
// It is started with _thread.start_new_thread: threading sees it as a daemon
// (a dummy thread) and never joins it, and starting it waits for nothing that
// a signal could interrupt, as Thread.start() waits for the thread to begin.
// Its state is never freed: the thread waits on it until the process ends,
// after static destructors have run.
//
// The asking thread waits for the answer without the GIL, in slices, running
// the pending signal handlers between them as the interpreter would between
// two instructions: a handler's exception (KeyboardInterrupt, SystemExit) is
// raised in the caller's own frame, also one whose signal came as the
// declaration was made. A declaration not yet begun is then given up; one
// already begun is waited for and undeclared before the exception goes on, so
// that nothing the caller never received stays declared, and no sample sent
// after the caller has the exception reaches it.
//
// Once the exit has begun a declaration is refused at once, also one asked for
// before and not yet begun; one in progress is a call that the exit waits for
// (the declaring thread is exposed only while it declares). A child made by
// fork has no declaring thread: it would start its own, but a child forked
// after Zenoh had started declares nothing. The declaring thread belongs to the
// main interpreter: a subinterpreter's declaration is made on a thread of the
// subinterpreter's own, started for it alone, which ends with it.
struct DeclareRequest {
    enum Phase { Queued, Running, Done, GivenUp };
    DeclareRequest(nb::handle d, nb::handle k, nb::handle h)
        : declare(nb::borrow(d)), key(nb::borrow(k)), handler(nb::borrow(h)) {}
    // Every owner drops its reference with the GIL held.
    ~DeclareRequest() {
        Py_XDECREF(result);
        Py_XDECREF(error);
    }
    std::atomic<int> phase{Queued};
    nb::object declare, key, handler;
    // Written by the declaring thread before Done, read by the asking one after.
    PyObject *result = nullptr;  // the declaration
    PyObject *error = nullptr;   // or the exception that the declaration raised
};

struct Declarer {
    std::mutex mutex;  // held for a few steps by threads that never need the GIL meanwhile
    std::condition_variable asked, answered;
    std::deque<std::shared_ptr<DeclareRequest>> queue;
    std::atomic<std::size_t> queued{0};  // the queue's length, written under the mutex
    bool started = false;                // read and written with the GIL held
};
Declarer *g_declarer = new Declarer;

// A wait for the answer lets signal handlers run this often.
constexpr auto kSignalSlice = std::chrono::milliseconds(2);
// A thread woken from a sleep takes tens of microseconds to run again when its
// CPU was idle, as long as a declaration's own work: each of the two threads
// looks for the other's step this long before it sleeps, yielding its CPU.
constexpr auto kSpin = std::chrono::milliseconds(1);

template <class Ready>
bool spin_until(Ready &&ready) {
    const auto end = std::chrono::steady_clock::now() + kSpin;
    while (!ready()) {
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::yield();
    }
    return true;
}

// Makes the declaration asked for, with the GIL held, unless the asking thread
// has given it up.
void serve(DeclareRequest &request) {
    int queued = DeclareRequest::Queued;
    if (!request.phase.compare_exchange_strong(queued, DeclareRequest::Running))
        return;
    nb::object made;
    try {
        if (support::exiting() || support::interpreter_finalizing())
            support::raise_exiting();
        made = declare_counted(request.declare, request.key, request.handler);
    } catch (...) {
        support::pass_forced_unwind();
        support::set_error_from_current();
        request.error = PyErr_GetRaisedException();
    }
    request.result = made.release().ptr();
    request.phase.store(DeclareRequest::Done);
}

// Wakes the threads waiting for an answer; the GIL is let go first, so that
// the one woken takes it at once.
void announce_answer(Declarer &declarer) {
    support::ReleaseGil release;
    std::lock_guard<std::mutex> lock(declarer.mutex);
    declarer.answered.notify_all();
}

[[noreturn]] void run_declaring_thread(Declarer &declarer) {
    try {
        nb::module_::import_("threading").attr("current_thread")().attr("name") = "tolvar-declare";
    } catch (...) {
        support::pass_forced_unwind();
        PyErr_Clear();
    }
    bool answered = false;
    for (;;) {
        if (support::interpreter_finalizing()) {
            PyEval_SaveThread();
            support::stay_out_for_good();
        }
        std::shared_ptr<DeclareRequest> next;
        {
            support::ReleaseGil release;
            if (answered) {
                std::lock_guard<std::mutex> lock(declarer.mutex);
                declarer.answered.notify_all();
            }
            spin_until([&] { return declarer.queued.load() > 0; });
            std::unique_lock<std::mutex> lock(declarer.mutex);
            declarer.asked.wait(lock, [&] { return !declarer.queue.empty(); });
            next = std::move(declarer.queue.front());
            declarer.queue.pop_front();
            declarer.queued.store(declarer.queue.size());
        }
        serve(*next);
        answered = true;
    }
}

void start_thread(nb::object body) {
    nb::module_::import_("_thread").attr("start_new_thread")(body, nb::tuple());
}

// Hands `request` to the declaring thread, started now if it is not running.
Declarer &ask_declaring_thread(const std::shared_ptr<DeclareRequest> &request) {
    Declarer &declarer = *g_declarer;
    if (!declarer.started) {
        declarer.started = true;
        try {
            start_thread(support::function("tolvar-declare", [&declarer] { run_declaring_thread(declarer); }));
        } catch (...) {
            declarer.started = false;
            throw;
        }
    }
    auto lock = support::lock_without_gil(declarer.mutex);
    declarer.queue.push_back(request);
    declarer.queued.store(declarer.queue.size());
    return declarer;
}

// Starts a thread of the calling subinterpreter that declares `request`.
Declarer &ask_own_thread(const std::shared_ptr<DeclareRequest> &request) {
    Declarer &declarer = *g_declarer;
    start_thread(support::function("tolvar-declare", [request, &declarer] {
        serve(*request);
        announce_answer(declarer);
    }));
    return declarer;
}

// Undeclares what a request made for a caller that a signal's handler
// interrupted, keeping the handler's exception.
void undo(DeclareRequest &request) {
    PyObject *raised = PyErr_GetRaisedException();
    nb::object made = nb::steal(std::exchange(request.result, nullptr));
    if (made.is_valid()) {
        try {
            made.attr("undeclare")();
        } catch (...) {
            support::pass_forced_unwind();
            PyErr_Clear();
        }
    }
    PyErr_SetRaisedException(raised);
}

// Gives up a request that the declaring thread has not begun; false once it has.
bool give_up(DeclareRequest &request) {
    int queued = DeclareRequest::Queued;
    return request.phase.compare_exchange_strong(queued, DeclareRequest::GivenUp);
}

nb::object await_answer(Declarer &declarer, const std::shared_ptr<DeclareRequest> &request) {
    bool asked = false;
    bool interrupted = false;  // a signal handler raised after the declaring thread began
    for (;;) {
        if (support::interpreter_finalizing()) {
            give_up(*request);
            support::raise_exiting();
        }
        bool done = false;
        {
            support::ReleaseGil release;
            auto answered = [&] { return request->phase.load() == DeclareRequest::Done; };
            if (!asked) {
                // Woken once the GIL is free, the declaring thread takes it at once.
                declarer.asked.notify_one();
                asked = true;
                done = spin_until(answered);
            }
            if (!done) {
                std::unique_lock<std::mutex> lock(declarer.mutex);
                done = declarer.answered.wait_for(lock, kSignalSlice, answered);
            }
        }
        if (!interrupted && PyErr_CheckSignals() != 0) {
            if (give_up(*request))
                throw nb::python_error();
            interrupted = true;
        }
        if (done)
            break;
    }
    // A signal that came while the declaration was made is raised here, the
    // declaration undone: raised once the constructor returned, it would
    // drop the endpoint unseen.
    if (interrupted) {
        undo(*request);
        throw nb::python_error();
    }
    if (request->error) {
        PyErr_SetRaisedException(std::exchange(request->error, nullptr));
        throw nb::python_error();
    }
    return nb::steal(std::exchange(request->result, nullptr));
}

nb::object declare_on_daemon_thread(nb::handle declare, nb::handle key, nb::handle handler) {
    if (support::exiting() || support::interpreter_finalizing())
        support::raise_exiting();
    auto request = std::make_shared<DeclareRequest>(declare, key, handler);
    bool main_interpreter = PyInterpreterState_Get() == PyInterpreterState_Main();
    Declarer &declarer = main_interpreter ? ask_declaring_thread(request) : ask_own_thread(request);
    return await_answer(declarer, request);
}

// A child forked after Zenoh had started has no declaring thread; the state
// the parent's thread may have held locked is left behind.
void forget_declaring_thread() { g_declarer = new Declarer; }

// In a child forked after Zenoh had started, the parent's callback threads
// are gone: nothing is left to wait for at exit.
void forget_parent_callback_threads() {
    forget_declaring_thread();
    g_live_declarations.store(0);
    g_in_callbacks.store(0);
    g_ending_threads.clear();
}

void start_exit_tracking() {
    static bool started = false;
    if (started)
        return;
    support::at_fork_in_child(&forget_parent_callback_threads);
    support::finish_at_exit(&finish_callback_threads);
    started = true;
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
        g_ending_threads.add(nb::module_::import_("threading").attr("current_thread")());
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
    // Tracked first: nothing may fail between the declaration and its return.
    g_exit_set.add(endpoint);
    return declare_as_daemon(declare, key, handler);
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
