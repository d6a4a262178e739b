#include "support/gil.hpp"

#include <chrono>
#include <thread>

#include <unistd.h>

namespace tolvar::support {
namespace {

// The last exit hook: from now on a thread coming back from a wait stays out
// of Python. Threads already taking the GIL back get it while the guard lets
// go of it, and then stop too, so none is caught in that step when the
// interpreter starts finalizing right after.
void exit_guard() {
    exit_thread.store(PyThread_get_thread_ident());
    exit_closing.store(true);
    if (exit_in_flight.load() == 0)
        return;
    PyThreadState *state = PyEval_SaveThread();
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (exit_in_flight.load() > 0 && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    PyEval_RestoreThread(state);
}

bool g_guard_installed = false;

}  // namespace

void wait_for_process_exit() noexcept {
    for (;;)
        pause();
}

void install_exit_guard() {
    if (g_guard_installed)
        return;
    nb::object guard = nb::cpp_function(&exit_guard, nb::name("_tolvar_exit_guard"));
    nb::module_::import_("atexit").attr("register")(guard);
    g_guard_installed = true;
}

}  // namespace tolvar::support
