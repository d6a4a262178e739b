// The callback threads of the endpoints that Zenoh calls back (subscribers,
// services): their declaration, and the tracking that lets the exit end
// them before the interpreter finalizes. A helper of tolvar.api's endpoint
// modules, not a module.
#pragma once

#include "support/python.hpp"

namespace tolvar::api {

// Declares `endpoint._session.<declare_method>(key, <callback>)`, where the
// callback is the endpoint's attribute `callback_attr` (looked up now), and
// returns the declaration.
//
// zenoh-python runs the callback on a Python thread of its own that lives
// until the declaration ends; it is always made a daemon, so that a callback
// still running (or blocked for good) never keeps the process from exiting.
// Such a thread takes the daemon flag of the thread that declares: on a
// thread that is not a daemon, the declaration is made by tolvar's declaring
// thread ("tolvar-declare"), one daemon thread started the first time it is
// needed, while the calling thread waits. That wait runs the pending signal
// handlers on the calling thread, as a wait in the interpreter does: their
// exception (KeyboardInterrupt, SystemExit) is raised here, and the
// declaration it interrupted is not made, or is undeclared first. Once the
// exit has begun, or in the interpreter's finalization, a declaration raises
// RuntimeError at once.
//
// A daemon callback thread still alive in Zenoh's code when the interpreter
// finalizes is ended there, which aborts the process. So the exit guard calls
// the endpoint's `shutdown()` once no thread can declare anything new, and
// then waits (for a second at most) until the callback threads in Zenoh's
// code have ended; those inside tolvar's callback (CallbackScope) are in user
// code or stopped for good. The endpoint is held weakly, by a reference
// without a callback: its death runs no Python code.
nb::object declare_with_callback(nb::handle endpoint, const char *declare_method, nb::handle key,
                                 const char *callback_attr);

// The scope of one run of tolvar's callback (a sample, a query) on a callback
// thread, opened before its CallScope. `entered()` is false once the exit has
// begun: the callback then returns at once, and its thread goes back to Zenoh
// and ends with its declaration.
class CallbackScope {
public:
    CallbackScope() noexcept : entered_(enter()) {}
    ~CallbackScope() {
        if (entered_)
            leave();
    }
    bool entered() const noexcept { return entered_; }
    CallbackScope(const CallbackScope &) = delete;
    CallbackScope &operator=(const CallbackScope &) = delete;

private:
    static bool enter() noexcept;
    static void leave() noexcept;
    bool entered_;
};

}  // namespace tolvar::api
