/*
 * Provides the shared pieces of endpoint construction and statistics. map_qos turns a
 * quality-of-service dictionary into Zenoh enum members first and checks spelling afterwards.
 * session_for picks a given or shared session under the exit and fork rules, and attach_session
 * stores its choice on the endpoint. count_event stamps counters with wall_time_ns.
 */
#include "api/common.hpp"

#include "core/constants.hpp"
#include "core/session.hpp"
#include "support/capi.hpp"
#include "support/exit.hpp"
#include "support/fork.hpp"
#include "support/lock.hpp"
#include "support/lookup.hpp"
#include "support/text.hpp"

#include <chrono>
#include <initializer_list>
#include <vector>

namespace tolvar::api {

nb::object resolve_codec(nb::handle argument, nb::handle automatic) {
    // The test is by identity with the UNSET sentinel, so an explicit None stays None instead of
    // selecting the automatic codec.
    return nb::borrow(argument.ptr() == core::unset() ? automatic : argument);
}

nb::object automatic_codec(const char *name) { return support::module_attr("tolvar.serialization", name); }

namespace {

// `value == name` for one of `names`.
bool equals_one_of(nb::handle value, std::initializer_list<const char *> names) {
    // Each name becomes a Python str compared with ==; an empty list of names always yields false.
    for (const char *name : names)
        if (value.equal(nb::str(name)))
            return true;
    return false;
}

}  // namespace

QosOptions map_qos(nb::handle qos, support::LogOrigin origin) {
    nb::module_ zenoh = nb::module_::import_("zenoh");
    // None, {} or any other false value becomes an empty dict, so every lookup below returns its
    // default.
    nb::object settings = support::is_true(qos) ? nb::borrow(qos) : nb::object(nb::dict());
    nb::object get = settings.attr("get");

    QosOptions options;
    nb::object reliability = zenoh.attr("Reliability");
    // There is no default here: a missing key gives None, which is not "reliable", so reliability
    // becomes BEST_EFFORT, and check() skips None, so no warning is logged.
    nb::object reliability_value = get("reliability");
    options.reliability = reliability_value.equal(nb::str("reliable")) ? reliability.attr("RELIABLE")
                                                                       : reliability.attr("BEST_EFFORT");
    nb::object congestion = zenoh.attr("CongestionControl");
    nb::object congestion_value = get("congestion_control", "drop");
    options.congestion_control = congestion_value.equal(nb::str("block")) ? congestion.attr("BLOCK")
                                                                          : congestion.attr("DROP");
    nb::object priority = zenoh.attr("Priority");
    nb::dict table;
    for (auto [name, member] : {std::pair{"real_time", "REAL_TIME"},
                                {"interactive_high", "INTERACTIVE_HIGH"},
                                {"interactive_low", "INTERACTIVE_LOW"},
                                {"data_high", "DATA_HIGH"},
                                {"data", "DATA"},
                                {"data_low", "DATA_LOW"},
                                {"background", "BACKGROUND"}})
        table[name] = priority.attr(member);
    nb::object priority_value = get("priority", "data");
    // An unknown name such as "urgent" falls back to Priority.DATA; a value that cannot be hashed,
    // such as a list, makes dict.get raise.
    options.priority = table.attr("get")(priority_value, priority.attr("DATA"));

    // A misspelt key or value would silently change how messages travel:
    // each one is named once the mapping has succeeded. None asks for the
    // default.
    std::vector<std::string> warnings;
    // Unknown keys are reported only for a real dict; another mapping with a get method is still
    // mapped, but its keys are not checked.
    if (PyDict_Check(settings.ptr()))
        for (nb::handle key : nb::borrow<nb::dict>(settings).keys())
            if (!equals_one_of(key, {"reliability", "congestion_control", "priority"}))
                warnings.push_back("Unknown QoS key '" + support::text_of(key) + "' (ignored)");
    auto check = [&](nb::handle value, bool known, const char *key, const char *fallback) {
        if (!known && !value.is_none())
            warnings.push_back(std::string("Unknown QoS value for '") + key + "': '" + support::text_of(value) +
                               "' (using " + fallback + ")");
    };
    check(reliability_value, equals_one_of(reliability_value, {"reliable", "best_effort"}), "reliability",
          "best_effort");
    check(congestion_value, equals_one_of(congestion_value, {"block", "drop"}), "congestion_control", "drop");
    // For example, priority "urgent" logs "Unknown QoS value for 'priority': 'urgent' (using
    // data)".
    check(priority_value, table.contains(priority_value), "priority", "data");
    // Warnings are logged only after every lookup has succeeded, so a mapping that raises logs
    // nothing.
    for (const std::string &warning : warnings)
        support::log(origin, support::Level::Warning, warning);
    return options;
}

std::int64_t wall_time_ns() noexcept {
    using namespace std::chrono;
    // This is the system clock, so consecutive readings can go backwards when the clock is
    // adjusted.
    return duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
}

double wall_time_s() noexcept { return static_cast<double>(wall_time_ns()) / 1e9; }

nb::object session_for(nb::handle session, nb::handle config) {
    // The exit is checked first, so no shared session is created once the exit has begun.
    if (support::exiting())
        support::raise_exiting();
    if (session.is_none())
        return core::get_shared_session(config);
    // Only a given session is checked here; the note records that Zenoh has started, so a later
    // fork is recognised.
    support::raise_if_forked(
        "No Zenoh session can be used in a process made by os.fork() after Zenoh had started");
    support::note_zenoh_started();
    return nb::borrow(session);
}

bool attach_session(nb::handle self, nb::handle session, nb::handle config) {
    // This is computed before session_for replaces None with the shared session.
    bool managed = session.is_none();
    self.attr("_session") = session_for(session, config);
    self.attr("_managed_session") = managed;
    return managed;
}

void raise_inherited(nb::handle self, const char *kind, const char *name_field) {
    support::raise_forked(std::string("The ") + kind + " '" + support::text_of(self.attr(name_field)) +
                          "' was created before os.fork()");
}

void count_event(nb::handle endpoint, const char *count_attr, const char *time_attr) {
    // The clock is read before the lock is taken, which keeps the time the lock is held short.
    std::int64_t now = wall_time_ns();
    nb::object lock = endpoint.attr("_lock");
    support::LockHold guard(lock);
    // The read and the increment happen under the lock, so two events counted at once cannot lose
    // an increment.
    endpoint.attr(count_attr) = endpoint.attr(count_attr) + nb::int_(1);
    endpoint.attr(time_attr) = nb::int_(now);
}

}  // namespace tolvar::api
