#include "support/exit.hpp"

#include "support/capi.hpp"
#include "support/gil.hpp"

#include <cxxabi.h>

#include <chrono>
#include <mutex>
#include <stdexcept>
#include <vector>

#include <pthread.h>
#include <unistd.h>

namespace tolvar::support {
namespace {

// How long the exit lets threads finish the calls they were in before it gives
// up: a thread still inside one then is one whose Python code or other waits
// inside the call outlast it.
constexpr auto kExitWait = std::chrono::seconds(1);
// How long it waits for a thread inside a Zenoh call that may block: Zenoh
// gives up on a put that congestion holds back after its
// congestion_control.block.wait_before_close, 5 s by default, and a call that
// comes back while the interpreter finalizes aborts the process.
constexpr auto kZenohCallWait = std::chrono::milliseconds(5100);
// A Zenoh call still running this long after the exit began is held back.
constexpr auto kZenohHeld = std::chrono::milliseconds(100);

// Run on the thread that exits; changed only while the package loads.
std::vector<void (*)()> g_wakers, g_finishers;
bool g_guard_installed = false;

// The records of the threads that have entered tolvar and not ended. The
// mutex is held for a few pointer moves only, by threads that never need the
// GIL while they hold it, so a thread holding the GIL may wait for it.
std::mutex g_list_mutex;
exit_gate::ThreadRecord *g_list = nullptr;
pthread_key_t g_unlist_key;
bool g_key_made = false;  // before the guard is installed, no thread is listed

void unlist(exit_gate::ThreadRecord *record) {
    if (record->prev)
        record->prev->next = record->next;
    else
        g_list = record->next;
    if (record->next)
        record->next->prev = record->prev;
    record->prev = record->next = nullptr;
}

// Run as a thread ends (its thread-specific value is its record).
void unlist_at_thread_end(void *record) {
    std::lock_guard<std::mutex> lock(g_list_mutex);
    unlist(static_cast<exit_gate::ThreadRecord *>(record));
}

// What the threads other than the caller are doing.
struct Exposure {
    bool any = false;    // some thread is exposed
    bool zenoh = false;  // some exposed thread is inside a Zenoh call
};

// The threads inside calls that began before the exit: what the exit lets
// finish before the clean-up.
Exposure counted_calls() {
    Exposure found;
    std::lock_guard<std::mutex> lock(g_list_mutex);
    for (exit_gate::ThreadRecord *r = g_list; r; r = r->next) {
        if (r == &exit_gate::record || r->exposed.load() == 0 || !r->counted.load(std::memory_order_relaxed))
            continue;
        found.any = true;
        if (r->in_zenoh.load() != 0)
            found.zenoh = true;
    }
    return found;
}

// Whether a thread is in tolvar's own code, or foreign code that it called,
// where the finalizing interpreter must not end it: not in user code (the
// stops there hold), not waiting in ReleaseGil, not held in a Zenoh call
// (which the clean-up has given up on).
bool any_in_own_code() {
    std::lock_guard<std::mutex> lock(g_list_mutex);
    for (exit_gate::ThreadRecord *r = g_list; r; r = r->next) {
        if (r != &exit_gate::record && r->exposed.load() != 0 && r->in_user.load() == 0 && r->in_zenoh.load() == 0)
            return true;
    }
    return false;
}

std::atomic<bool> g_zenoh_held{false};

void run_all(const std::vector<void (*)()> &steps) {
    for (void (*step)() : steps) {
        try {
            step();
        } catch (nb::python_error &) {
        } catch (std::exception &) {
        }
    }
}

// Waits without the GIL until no other thread is inside a call that began
// before the exit, giving up on threads in user code or tolvar after
// kExitWait and on threads inside a Zenoh call after kZenohCallWait.
void wait_for_counted_calls() {
    if (!counted_calls().any)
        return;
    using clock = std::chrono::steady_clock;
    const auto start = clock::now();
    wait_without_gil(
        [&] {
            Exposure now = counted_calls();
            auto waited = clock::now() - start;
            if (now.zenoh && waited >= kZenohHeld)
                g_zenoh_held.store(true);
            return !now.any || (waited >= kExitWait && (!now.zenoh || waited >= kZenohCallWait));
        },
        std::chrono::microseconds(200), clock::time_point::max());
}

// The last exit hook of tolvar's; its argument is the sentinel below.
void exit_guard(nb::handle) { begin_exit(); }

// The last steps, once every exit hook has run: atexit drops the arguments of
// its hooks only then, just before the interpreter finalizes, and the
// sentinel given to the exit guard dies with them. From here on a thread
// coming into tolvar stays out for good, and the finishers run; then the exit
// waits for the threads still in tolvar's own code (a second at most).
void last_steps(PyObject *) {
    if (!exit_gate::closing.load() || exit_gate::final_steps.load())
        return;  // not the exit: atexit's hooks were cleared by hand
    PyObject *raised = PyErr_GetRaisedException();
    exit_gate::final_steps.store(true);
    run_all(g_finishers);
    try {
        wait_without_gil([] { return !any_in_own_code(); }, std::chrono::microseconds(200),
                         std::chrono::steady_clock::now() + kExitWait);
    } catch (...) {
    }
    PyErr_SetRaisedException(raised);
}

// A child made by fork() has only the forking thread, so the list keeps only
// its record; the mutex is held across the fork so that no other thread is
// inside it then.
void lock_for_fork() { g_list_mutex.lock(); }
void unlock_in_parent() { g_list_mutex.unlock(); }
void reset_in_child() {
    g_list = nullptr;
    if (exit_gate::listed) {
        exit_gate::record.prev = exit_gate::record.next = nullptr;
        g_list = &exit_gate::record;
    }
    g_list_mutex.unlock();
}

}  // namespace

void stay_out_for_good() noexcept {
    exit_gate::record.exposed.store(0);
    for (;;)
        pause();
}

void exit_gate::list_current() noexcept {
    std::lock_guard<std::mutex> lock(g_list_mutex);
    if (listed || !g_key_made)
        return;
    record.next = g_list;
    if (g_list)
        g_list->prev = &record;
    g_list = &record;
    listed = true;
    pthread_setspecific(g_unlist_key, &record);
}

void stop_if_exit_final() noexcept {
    if (!exit_final())
        return;
    exit_gate::record.exposed.store(0);
    PyEval_SaveThread();
    stay_out_for_good();
}

void restore_thread(PyThreadState *state) noexcept {
    try {
        PyEval_RestoreThread(state);
    } catch (abi::__forced_unwind &) {
        // The interpreter finalizes: this thread was to end here. It holds no
        // GIL, and the frames above it stay as they are.
        stay_out_for_good();
    }
}

void raise_exiting() {
    raise(PyExc_RuntimeError, "The program is exiting: tolvar opens no session and declares no endpoint any more");
}

void install_exit_guard() {
    if (g_guard_installed)
        return;
    if (!g_key_made) {
        if (pthread_key_create(&g_unlist_key, &unlist_at_thread_end) != 0)
            throw std::runtime_error("no thread-specific key left for the exit guard");
        pthread_atfork(&lock_for_fork, &unlock_in_parent, &reset_in_child);
        std::lock_guard<std::mutex> lock(g_list_mutex);
        g_key_made = true;
    }
    nb::object guard = nb::cpp_function(&exit_guard, nb::name("_tolvar_exit_guard"));
    nb::object sentinel = checked(PyCapsule_New(&g_guard_installed, "tolvar exit sentinel", &last_steps));
    nb::module_::import_("atexit").attr("register")(guard, sentinel);
    g_guard_installed = true;
}

void begin_exit() {
    if (exit_gate::closing.load())
        return;
    exit_gate::exit_thread.store(PyThread_get_thread_ident());
    exit_gate::closing.store(true);
    run_all(g_wakers);
    wait_for_counted_calls();
}

bool exit_found_zenoh_held() noexcept { return g_zenoh_held.load(); }

void wake_at_exit(void (*wake)()) { g_wakers.push_back(wake); }

void finish_at_exit(void (*finish)()) { g_finishers.push_back(finish); }

}  // namespace tolvar::support
