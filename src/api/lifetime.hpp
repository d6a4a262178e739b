// The lifetime of an endpoint's Zenoh declaration, from declared to shut
// down, for Publisher, Subscriber and Service.
//
// zenoh-python refuses to undeclare a declaration that another thread is
// using at that moment ("Already borrowed"), so a shutdown beside a
// publishing thread would fail and leave the publisher declared. The
// lifetime therefore counts the uses that callers' threads make of the
// declaration (a put), and a shutdown closes it: new uses wait while it
// closes, the uses in flight are waited for, the declaration is undeclared
// (retried while Zenoh still reports it borrowed), and the lifetime opens
// again. A use that waited then meets the undeclared declaration and fails
// with Zenoh's own error, as any use after a shutdown does: the declaration
// is the one state that says "declared", and nothing here copies it.
//
// Zenoh's callbacks into the endpoint (a sample, a query) are not uses:
// undeclaring waits for them itself, and a shutdown from inside one must not
// wait for itself.
//
// A helper of tolvar.api's endpoint modules, not a module.
#pragma once

#include "core/session.hpp"
#include "support/log.hpp"
#include "support/python.hpp"

#include <atomic>

namespace tolvar::api {

// What a shutdown needs to know about a kind of endpoint.
struct EndpointShutdownInfo {
    core::Registry registry;        // where a standalone endpoint registers
    const char *name_field;         // its registered name: "topic", "service_name"
    const char *declaration_field;  // its Zenoh declaration: "_zenoh_publisher", ...
    const char *warning_prefix;     // the warning when a shutdown step fails
};

class EndpointLifetime {
public:
    // One use of the declaration, counted in flight for its scope. While a
    // shutdown closes the lifetime, taking one waits (polling every 50 µs
    // without the GIL) until the shutdown ends.
    class Use {
    public:
        explicit Use(EndpointLifetime &lifetime);
        ~Use() { lifetime_.in_flight_.fetch_sub(1); }
        Use(const Use &) = delete;
        Use &operator=(const Use &) = delete;

    private:
        EndpointLifetime &lifetime_;
    };

    // Shuts `self` down, once or many times, never raising an ordinary
    // error; once the program's exit has begun, only on the exiting thread
    // (any other returns at once: the exit shuts the endpoint down). Unless
    // another shutdown is closing the lifetime already, it closes it and
    // waits (2 s at most, without the GIL; not at all at exit, which has
    // waited for them, nor after a fork) for the uses in flight; then
    // `shut_down_without_uses` (which returns at once on other threads
    // during the exit too).
    void shut_down(nb::handle self, const EndpointShutdownInfo &info, support::LogOrigin origin);

    // The shutdown of an endpoint that no caller's thread uses (a subscriber,
    // a service, or an object whose state was never built). In standalone
    // mode (`_managed_session` true), `self` leaves the registry of `info`
    // while the entry under its name is `self` (a newer endpoint on the same
    // name keeps its entry); then the declaration in `info.declaration_field`,
    // if there is one, is undeclared, again every 200 µs for 2 s at most
    // (not at exit) while Zenoh reports it borrowed. A failing step is logged
    // as a warning of `origin`,
    // `info.warning_prefix` + its text, unless the text mentions
    // "undeclared". An endpoint whose constructor failed before it took a
    // session has nothing to shut down. In a process forked after Zenoh had
    // started nothing is undeclared: the declaration and the session are kept
    // for good (support/fork.hpp). Call with the GIL held and no lock that a
    // callback of the endpoint may need.
    static void shut_down_without_uses(nb::handle self, const EndpointShutdownInfo &info,
                                       support::LogOrigin origin);

    // Registers a standalone `self`, just declared, in the registry of `info`
    // under its name. Should that raise (its log record's sink may run a
    // signal's handler, which raises KeyboardInterrupt), `self` is shut down
    // before the exception goes on: nothing stays declared or registered that
    // the constructor's caller never received.
    static void register_declared(nb::handle self, const EndpointShutdownInfo &info, support::LogOrigin origin);

private:
    std::atomic<int> in_flight_{0};
    std::atomic<bool> closing_{false};
};

}  // namespace tolvar::api
