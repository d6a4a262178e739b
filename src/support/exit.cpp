#include "support/exit.hpp"

#include <chrono>
#include <thread>
#include <vector>

#include <pthread.h>
#include <unistd.h>

namespace tolvar::support {
namespace {

// How long the exit guard lets exposed threads run before it gives up: a
// thread still inside a call then is one whose Python code or other waits
// inside the call outlast it.
constexpr auto kExitWait = std::chrono::seconds(1);

// Run by the exit guard on the thread that exits; changed only while the
// package loads.
std::vector<void (*)()> g_wakers, g_finishers;
bool g_guard_installed = false;

void run_all(const std::vector<void (*)()> &steps) {
    for (void (*step)() : steps) {
        try {
            step();
        } catch (nb::python_error &) {
        } catch (std::exception &) {
        }
    }
}

// The last exit hook.
void exit_guard() {
    exit_gate::exit_thread.store(PyThread_get_thread_ident());
    exit_gate::closing.store(true);
    run_all(g_wakers);
    int own = exit_gate::depth > 0 ? 1 : 0;
    if (exit_gate::exposed.load() > own) {
        PyThreadState *state = PyEval_SaveThread();
        auto give_up = std::chrono::steady_clock::now() + kExitWait;
        while (exit_gate::exposed.load() > own && std::chrono::steady_clock::now() < give_up)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        PyEval_RestoreThread(state);
    }
    run_all(g_finishers);
}

// A child made by fork() has only the forking thread: the counts of the
// parent's other threads do not apply to it.
void reset_in_child() { exit_gate::exposed.store(exit_gate::depth > 0 ? 1 : 0); }

}  // namespace

void wait_for_process_exit() noexcept {
    for (;;)
        pause();
}

void stop_if_exiting() noexcept {
    if (!must_stay_out_of_python())
        return;
    exit_gate::exposed.fetch_sub(1);
    PyEval_SaveThread();
    wait_for_process_exit();
}

void CallScope::stopped_by_finalization() noexcept {
    exit_gate::exposed.fetch_sub(1);
    wait_for_process_exit();
}

void install_exit_guard() {
    if (g_guard_installed)
        return;
    nb::object guard = nb::cpp_function(&exit_guard, nb::name("_tolvar_exit_guard"));
    nb::module_::import_("atexit").attr("register")(guard);
    pthread_atfork(nullptr, nullptr, &reset_in_child);
    g_guard_installed = true;
}

void wake_at_exit(void (*wake)()) { g_wakers.push_back(wake); }

void finish_at_exit(void (*finish)()) { g_finishers.push_back(finish); }

}  // namespace tolvar::support
