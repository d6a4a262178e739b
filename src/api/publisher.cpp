#include "api/publisher.hpp"

#include "api/common.hpp"
#include "core/constants.hpp"
#include "core/session.hpp"
#include "serialization/base.hpp"
#include "support/log.hpp"
#include "support/lookup.hpp"
#include "support/module_tree.hpp"
#include "support/record.hpp"

namespace tolvar::api {
namespace {

namespace s = tolvar::support;

PyObject *g_publisher = nullptr;              // Publisher
PyObject *g_rate_limited_publisher = nullptr;  // RateLimitedPublisher

// Attribute names of the message path, interned once.
struct Names {
    PyObject *topic, *serializer, *zenoh_publisher, *lock, *publish_count, *last_publish_time_ns, *put,
        *publish, *rate_limiter;
};
Names N{};

void init_names() {
    N = {intern("topic"),   intern("serializer"), intern("_zenoh_publisher"),
         intern("_lock"),   intern("_publish_count"), intern("_last_publish_time_ns"),
         intern("put"),     intern("publish"),    intern("_rate_limiter")};
}

nb::object get(nb::handle self, PyObject *name) {
    PyObject *value = PyObject_GetAttr(self.ptr(), name);
    if (!value)
        throw nb::python_error();
    return nb::steal(value);
}

std::string text_of(nb::handle value) { return nb::str(value).c_str(); }

// Logs an ordinary failure of a send as `prefix` + topic + "': " + its text
// and raises it again.
template <class F>
void send_guarded(nb::handle self, const char *prefix, F &&f) {
    try {
        std::forward<F>(f)();
    } catch (...) {
        if (s::current_is_ordinary()) {
            std::string text = s::current_error_text();
            s::log_error(prefix + text_of(get(self, N.topic)) + "': " + text);
        }
        throw;
    }
}

// put(payload) on the declared publisher, then the two counters under _lock.
void put_and_count(const Fields &fields, nb::handle payload) {
    nb::object publisher = fields.get(N.zenoh_publisher);
    PyObject *args[2] = {publisher.ptr(), payload.ptr()};
    PyObject *r = PyObject_VectorcallMethod(N.put, args, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
    if (!r)
        throw nb::python_error();
    Py_DECREF(r);

    nb::object now = nb::int_(wall_time_ns());
    nb::object old_count, old_time;  // dropped after the lock is released
    LockHold hold(fields.get(N.lock));
    old_count = fields.get(N.publish_count);
    old_time = fields.get(N.last_publish_time_ns);
    PyObject *next = PyNumber_Add(old_count.ptr(), nb::int_(1).ptr());
    if (!next)
        throw nb::python_error();
    fields.set(N.publish_count, nb::steal(next));
    fields.set(N.last_publish_time_ns, now);
}

// --- Publisher -------------------------------------------------------------

void publisher_init(nb::handle self, nb::handle topic, nb::handle session, nb::handle serializer,
                    nb::handle config, nb::handle qos) {
    self.attr("topic") = topic;
    self.attr("serializer") =
        serializer.ptr() == core::unset() ? automatic_codec("serialize_auto") : nb::borrow(serializer);
    bool managed = attach_session(self, session, config);
    if (managed)
        s::log_info("Created standalone publisher for '" + text_of(topic) + "'");
    else
        s::log_debug("Created publisher for topic '" + text_of(topic) + "'");
    self.attr("_publish_count") = 0;
    self.attr("_last_publish_time_ns") = nb::none();
    self.attr("_lock") = new_endpoint_lock();
    QosOptions options = map_qos(qos);

    declare_guarded(
        [&] {
            self.attr("_zenoh_publisher") = self.attr("_session").attr("declare_publisher")(
                topic, "reliability"_a = options.reliability,
                "congestion_control"_a = options.congestion_control, "priority"_a = options.priority);
            if (managed)
                core::get_session_manager().attr("register_publisher")(topic, self);
        },
        "Failed to create publisher for '" + text_of(topic) + "': ");
}

void publisher_publish(nb::handle self, nb::handle message) {
    send_guarded(self, "Failed to publish on '", [&] {
        Fields fields(self);
        // bytes go out as they are, whatever the serializer: no type byte.
        if (PyBytes_Check(message.ptr())) {
            put_and_count(fields, message);
            return;
        }
        nb::object serializer = fields.get(N.serializer);
        if (serializer.is_none()) {
            put_and_count(fields, message);
            return;
        }
        if (serializer.ptr() == serialization::serialize_auto_function().ptr())
            put_and_count(fields, serialization::serialize_auto(message));
        else
            put_and_count(fields, serializer(message));
    });
}

void publisher_publish_raw(nb::handle self, nb::handle data) {
    send_guarded(self, "Failed to publish raw data on '", [&] { put_and_count(Fields(self), data); });
}

nb::dict publisher_stats(nb::handle self) {
    nb::dict stats;
    Fields fields(self);
    LockHold hold(fields.get(N.lock));
    stats["topic"] = fields.get(N.topic);
    stats["publish_count"] = fields.get(N.publish_count);
    stats["last_publish_time_ns"] = fields.get(N.last_publish_time_ns);
    return stats;
}

void publisher_shutdown(nb::handle self) {
    shutdown_endpoint(self, core::Registry::Publishers, "topic", "_zenoh_publisher",
                      "Error shutting down publisher: ");
}

// --- RateLimitedPublisher ----------------------------------------------------

nb::object new_rate_limiter(nb::handle rate) {
    return s::module_attr("tolvar.utils", "RateLimiter")("rate_hz"_a = rate);
}

void rate_limited_init(nb::handle self, nb::handle topic, nb::handle rate, nb::handle session,
                       nb::handle serializer, nb::handle config, nb::handle qos, nb::handle burst) {
    // The limiter refuses a rate of zero or below: ask it before anything is
    // declared or registered, so that a refused publisher leaves nothing behind.
    nb::object limiter = new_rate_limiter(rate);
    super_of(g_rate_limited_publisher, self).attr("__init__")(topic, session, serializer, config, qos);
    self.attr("_rate_limiter") = limiter;
    self.attr("_burst") = burst;
    s::log_debug("Created rate-limited publisher for '" + text_of(topic) + "' at " + text_of(rate) + " Hz");
}

nb::object rate_limited_publish(nb::handle self, nb::handle message, nb::handle blocking) {
    nb::object limiter = get(self, N.rate_limiter);
    if (nb::bool_(blocking)) {
        limiter.attr("sleep")();
    } else if (!nb::bool_(limiter.attr("try_acquire")())) {
        return nb::bool_(false);
    }
    super_of(g_rate_limited_publisher, self).attr("publish")(message);
    return nb::bool_(true);
}

nb::object rate_limited_publish_nowait(nb::handle self, nb::handle message) {
    return get(self, N.publish)(message, "blocking"_a = false);
}

void rate_limited_set_rate(nb::handle self, nb::handle rate) {
    self.attr("_rate_limiter") = new_rate_limiter(rate);
    s::log_debug("Updated rate for '" + text_of(get(self, N.topic)) + "' to " + text_of(rate) + " Hz");
}

}  // namespace

void define_publisher(nb::module_ &m) {
    s::require("tolvar.serialization");
    s::require("tolvar.utils");
    init_names();
    define_endpoint_lock(m);
    s::bind_from(m, "tolvar.core.session", {"get_session", "get_session_manager"});
    s::bind_from(m, "tolvar.core.config", {"ZenohConfig"});
    s::bind_from(m, "tolvar.core.constants", {"UNSET"});
    s::bind_from(m, "tolvar.serialization", {"serialize_auto"});
    s::bind_from(m, "tolvar.utils", {"RateLimiter"});

    nb::object unset = nb::borrow(core::unset());
    nb::dict ns;
    ns["__doc__"] =
        "Sends messages on one topic through a Zenoh publisher. Without a session it uses the shared "
        "session and registers itself with the session manager.";
    ns["__init__"] = s::method("__init__", &publisher_init, "topic"_a.none(), "session"_a.none() = nb::none(),
                               "serializer"_a.none() = unset, "config"_a.none() = nb::none(), "qos"_a.none() = nb::none());
    add_field_property(ns, "session", "_session", "The Zenoh session in use.");
    add_field_property(ns, "zenoh_publisher", "_zenoh_publisher", "The declared Zenoh publisher.");
    ns["publish"] = s::method("publish", &publisher_publish, "message"_a.none(),
                              "Sends one message: bytes unchanged, anything else through the "
                              "serializer (unless it is None).");
    ns["publish_raw"] = s::method("publish_raw", &publisher_publish_raw, "data"_a.none(),
                                  "Sends `data` without any encoding.");
    ns["get_stats"] = s::method("get_stats", &publisher_stats,
                                "{\"topic\", \"publish_count\", \"last_publish_time_ns\"}");
    ns["shutdown"] = s::method("shutdown", &publisher_shutdown,
                               "Unregisters (standalone) and undeclares; never raises; repeatable.");
    add_lifecycle_methods(ns);
    nb::object publisher = s::make_class(m, "Publisher", ns);
    g_publisher = publisher.inc_ref().ptr();

    nb::dict rl;
    rl["__doc__"] = "A Publisher whose publish is paced by a RateLimiter of its own.";
    rl["__init__"] = s::method("__init__", &rate_limited_init, "topic"_a.none(), "rate"_a.none(), "session"_a.none() = nb::none(),
                               "serializer"_a.none() = unset, "config"_a.none() = nb::none(), "qos"_a.none() = nb::none(),
                               "burst"_a.none() = 1);
    rl["publish"] = s::method("publish", &rate_limited_publish, "message"_a.none(), "blocking"_a.none() = true,
                              "Waits for the next deadline (or, not blocking, gives up when the rate "
                              "is exceeded) and publishes; true when the message was sent on.");
    rl["publish_nowait"] = s::method("publish_nowait", &rate_limited_publish_nowait, "message"_a.none(),
                                     "self.publish(message, blocking=False)");
    rl["set_rate"] = s::method("set_rate", &rate_limited_set_rate, "rate"_a.none(),
                               "Replaces the limiter by a new one at `rate` Hz.");
    rl["get_rate"] = s::method(
        "get_rate", [](nb::handle self) { return get(self, N.rate_limiter).attr("target_rate_hz"); });
    rl["get_rate_stats"] = s::method(
        "get_rate_stats", [](nb::handle self) { return get(self, N.rate_limiter).attr("get_stats")(); });
    rl["reset_rate_limiter"] = s::method(
        "reset_rate_limiter", [](nb::handle self) { get(self, N.rate_limiter).attr("reset")(); });
    nb::object rate_limited = s::make_class(m, "RateLimitedPublisher", rl, nb::make_tuple(publisher));
    g_rate_limited_publisher = rate_limited.inc_ref().ptr();
}

}  // namespace tolvar::api
