/*
 * Defines Publisher and RateLimitedPublisher, whose Python classes derive from a nanobind state
 * class, _PublisherCore, holding the serializer, the Zenoh publisher, its bound put, the lock and
 * the message count. A publish enters through a fastcall C method and chooses between sending
 * bytes unchanged, no encoding, serialize_auto or the user's serializer. put_and_count then takes
 * a lifetime use, calls put and counts under _lock. __init__ must build the state through
 * State::make before the message path runs; shutdown and release check for a built state
 * themselves. RateLimitedPublisher asks its own RateLimiter and then calls Publisher.publish
 * through super().
 */
#include "api/publisher.hpp"

#include "api/common.hpp"
#include "api/endpoint_class.hpp"
#include "api/endpoint_stats.hpp"
#include "api/lifetime.hpp"
#include "core/constants.hpp"
#include "core/session.hpp"
#include "serialization/base.hpp"
#include "support/binding.hpp"
#include "support/capi.hpp"
#include "support/fork.hpp"
#include "support/guard.hpp"
#include "support/lock.hpp"
#include "support/log.hpp"
#include "support/lookup.hpp"
#include "support/module_tree.hpp"
#include "support/record.hpp"
#include "support/text.hpp"

#include <cstdint>
#include <new>

namespace tolvar::api {
namespace {

namespace s = tolvar::support;

constexpr s::Logger kLog("tolvar.api.publisher");

// Holds RateLimitedPublisher for the process so its methods can pass it to super(); set at the end
// of define_publisher.
s::ProcessLifetimeRef g_rate_limited_publisher;  // RateLimitedPublisher

// The C++ state of a Publisher, a base of the Python class: the fields that
// the message path reads or writes live here, so a publish looks nothing up.
// Python sees each of them as a property under its field name.
struct PublisherCore {
    nb::object serializer;
    nb::object zenoh_publisher;  // empty until declared: the field does not exist
    nb::object put;              // zenoh_publisher.put, bound once
    nb::object lock;             // `_lock`
    MessageCount published;      // `_publish_count`, `_last_publish_time_ns`, under `_lock`
    EndpointLifetime lifetime;  // a put and its counting are one use
};

using State = NativeState<PublisherCore>;

constexpr MessageCountNames kPublishedNames{"_publish_count", "_last_publish_time_ns", "publish_count",
                                            "last_publish_time_ns"};

// Lets the cyclic garbage collector see each Python object the core holds, and the heap type its
// instances reference; the message count and lifetime hold no Python objects.
int core_traverse(PyObject *self, visitproc visit, void *arg) {
    Py_VISIT(Py_TYPE(self));
    PublisherCore *core = nb::inst_ptr<PublisherCore>(self);
    Py_VISIT(core->serializer.ptr());
    Py_VISIT(core->zenoh_publisher.ptr());
    Py_VISIT(core->put.ptr());
    Py_VISIT(core->lock.ptr());
    return 0;
}

// Breaks reference cycles by emptying the four object fields; later reads of them raise
// AttributeError through assigned().
int core_clear(PyObject *self) {
    PublisherCore *core = nb::inst_ptr<PublisherCore>(self);
    core->serializer = nb::object();
    core->zenoh_publisher = nb::object();
    core->put = nb::object();
    core->lock = nb::object();
    return 0;
}

PyType_Slot g_core_slots[] = {{Py_tp_traverse, (void *) core_traverse},
                              {Py_tp_clear, (void *) core_clear},
                              {0, nullptr}};

void define_core(nb::module_ &m) {
    // A retried import keeps the existing class, so instances made earlier still pass State's type
    // check.
    if (State::reuse(m, "_PublisherCore"))
        return;
    nb::class_<PublisherCore> cls(m, "_PublisherCore", nb::type_slots(g_core_slots),
                                  "The state of a Publisher that its message path uses.");
    // Each getter raises AttributeError while its field is empty, as a missing instance attribute
    // would; each setter accepts None.
    s::def_prop_rw(
        cls, "serializer", [](PublisherCore &c) { return assigned(c.serializer, "serializer"); },
        [](PublisherCore &c, nb::handle v) { c.serializer = nb::borrow(v); }, nb::arg("value").none());
    s::def_prop_rw(
        cls, "_zenoh_publisher",
        [](PublisherCore &c) { return assigned(c.zenoh_publisher, "_zenoh_publisher"); },
        [](PublisherCore &c, nb::handle v) {
            // Emptying the bound put makes the next put_and_count bind put on the new publisher; a
            // kept one would still send to the old publisher.
            c.zenoh_publisher = nb::borrow(v);
            c.put = nb::object();
        },
        nb::arg("value").none());
    s::def_prop_rw(
        cls, "_lock", [](PublisherCore &c) { return assigned(c.lock, "_lock"); },
        [](PublisherCore &c, nb::handle v) { c.lock = nb::borrow(v); }, nb::arg("value").none());
    def_message_count(cls, &PublisherCore::published, kPublishedNames);
    // From here State::of accepts instances of this class and of the Python classes derived from
    // it.
    State::keep(cls);
}

// Attribute and argument names.
const s::InternedName kTopic("topic");
const s::InternedName kPut("put");
const s::InternedName kPublish("publish");
const s::InternedName kRateLimiter("_rate_limiter");
const s::InternedName kMessage("message");

using support::text_of;

// Runs a send; an ordinary failure is logged as `prefix` + topic + "': " +
// its text, as a record of `origin`, and raised again. Once the exit has
// begun a send is dropped: the exit shuts the publisher down.
template <class F>
void send_guarded(nb::handle self, s::LogOrigin origin, const char *prefix, F &&f) {
    if (s::exiting())
        return;
    // The prefix is passed as a function, so the topic is read and the text built only when
    // call_guarded invokes it.
    s::call_guarded(std::forward<F>(f), origin, [&] { return prefix + text_of(s::attr_of(self, kTopic)) + "': "; },
                    s::kLogAndRaise);
}

// put(payload) on the declared publisher, then the two counters under _lock.
// A publisher inherited through a fork would lose every message silently. A
// message whose encoding ended once the exit had begun is dropped here.
void put_and_count(nb::handle self, PublisherCore &core, nb::handle payload) {
    raise_if_inherited(self, "publisher", "topic");
    if (s::exiting())
        return;
    // The use is held from binding put until the count is updated, so a shutdown waits for the put
    // and its count together; taking it waits while a shutdown is closing the lifetime.
    EndpointLifetime::Use use(core.lifetime);
    // Bound once per declaration; an unset _zenoh_publisher raises AttributeError here instead.
    if (!core.put.is_valid())
        core.put = s::attr_of(assigned(core.zenoh_publisher, "_zenoh_publisher"), kPut);
    // The local copy keeps the bound method alive while it runs, even if core.put is emptied
    // meanwhile.
    nb::object put = core.put;
    // args[0] is the spare slot that PY_VECTORCALL_ARGUMENTS_OFFSET allows the callee to
    // overwrite; the one real argument is the payload.
    PyObject *args[2] = {nullptr, payload.ptr()};
    PyObject *r;
    {
        s::ZenohCall zenoh;  // congestion control "block" may hold it back
        r = PyObject_Vectorcall(put.ptr(), args + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
    }
    // A failed put raises before the count is touched, so only puts that returned are counted.
    if (!r)
        throw nb::python_error();
    Py_DECREF(r);

    std::int64_t now = wall_time_ns();
    s::LockHold hold(assigned(core.lock, "_lock"));
    core.published.add(now);
}

// --- Publisher -------------------------------------------------------------

constexpr EndpointShutdownInfo kPublisherShutdown{core::Registry::Publishers, "topic", "_zenoh_publisher",
                                     "Error shutting down publisher: "};

void publisher_init(nb::handle self, nb::handle topic, nb::handle session, nb::handle serializer,
                    nb::handle config, nb::handle qos) {
    // Builds the state first, since every later step writes its fields.
    PublisherCore &state = State::make(self);
    self.attr("topic") = topic;
    // Omitting the argument (UNSET) selects the automatic codec; an explicit None is kept, and
    // publish then sends messages unencoded.
    state.serializer =
        serializer.ptr() == core::unset() ? automatic_codec("serialize_auto") : nb::borrow(serializer);
    // A true result means the shared session is used, which decides the log level and whether the
    // publisher registers itself.
    bool managed = attach_session(self, session, config);
    if (managed)
        kLog.info("__init__", "Created standalone publisher for '" + text_of(topic) + "'");
    else
        kLog.debug("__init__", "Created publisher for topic '" + text_of(topic) + "'");
    // Reset because State::make builds the state only the first time, and __init__ may run again
    // on the same object.
    state.published.clear();
    state.lock = s::new_endpoint_lock();
    QosOptions options = map_qos(qos, kLog.in("__init__"));

    // Declaring and registering fail as one step: register_declared shuts the publisher down if
    // registration raises, and any failure is logged with the topic and raised.
    s::call_guarded(
        [&] {
            state.zenoh_publisher = self.attr("_session").attr("declare_publisher")(
                topic, "reliability"_a = options.reliability,
                "congestion_control"_a = options.congestion_control, "priority"_a = options.priority);
            if (managed)
                EndpointLifetime::register_declared(self, kPublisherShutdown, kLog.in("__init__"));
        },
        kLog.in("__init__"), "Failed to create publisher for '" + text_of(topic) + "': ", s::kLogAndRaise);
}

void publisher_publish(nb::handle self, nb::handle message) {
    send_guarded(self, kLog.in("publish"), "Failed to publish on '", [&] {
        PublisherCore &core = State::of(self);
        // bytes go out as they are, whatever the serializer: no type byte.
        if (PyBytes_Check(message.ptr())) {
            put_and_count(self, core, message);
            return;
        }
        // Copied out of the field because a user serializer may reassign it while it runs.
        nb::object serializer = assigned(core.serializer, "serializer");
        // None sends the message as given; serialize_auto is recognised by identity and called
        // directly; any other serializer is called as user code.
        if (serializer.is_none())
            put_and_count(self, core, message);
        else if (serializer.ptr() == serialization::serialize_auto_function().ptr())
            put_and_count(self, core, serialization::serialize_auto(message));
        else
            put_and_count(self, core, s::call_user(serializer, message));
    });
}

// `publish` as a C method of the state class, called for every message: it
// takes `message` by position or by keyword without the general argument
// handling of a bound function.
PyObject *publish_method(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    s::CallScope scope;
    PyObject *message = nullptr;
    Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    // Accepts publish(m) or publish(message=m); with one keyword and no positional arguments,
    // args[0] is that keyword's value.
    if (nargs == 1 && nkw == 0)
        message = args[0];
    else if (nargs == 0 && nkw == 1 &&
             PyUnicode_Compare(PyTuple_GET_ITEM(kwnames, 0), kMessage.ptr()) == 0)
        message = args[0];
    if (!message) {
        // PyUnicode_Compare may itself have set an error; that error is kept rather than replaced
        // by the TypeError.
        if (!PyErr_Occurred())
            PyErr_SetString(PyExc_TypeError, "publish() takes exactly one argument: message");
        return nullptr;
    }
    try {
        publisher_publish(self, message);
    } catch (...) {
        // A C method must return with a pending Python exception instead of letting a C++
        // exception escape, so any exception is converted here.
        s::set_error_from_current();
        return nullptr;
    }
    return Py_NewRef(Py_None);
}

// CPython calls it with the vectorcall signature chosen by METH_FASTCALL | METH_KEYWORDS, whatever
// its declared pointer type.
PyMethodDef g_publish_def = {"publish", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(publish_method)),
                             METH_FASTCALL | METH_KEYWORDS,
                             "publish($self, message)\n--\n\nSends one message: bytes unchanged, anything else through "
                             "the serializer (unless it is None)."};

void publisher_publish_raw(nb::handle self, nb::handle data) {
    // Skips the serializer and the bytes check; it is counted like any publish.
    send_guarded(self, kLog.in("publish_raw"), "Failed to publish raw data on '",
                 [&] { put_and_count(self, State::of(self), data); });
}

nb::dict publisher_stats(nb::handle self) {
    PublisherCore &core = State::of(self);
    nb::dict stats;
    stats["topic"] = s::attr_of(self, kTopic);
    add_message_count(stats, core.published, assigned(core.lock, "_lock"), kPublishedNames);
    return stats;
}

void publisher_shutdown(nb::handle self) {
    // Only a built state has a lifetime to close. An object of another class, or one whose
    // __init__ never built the state, goes straight to the use-free shutdown, which returns at
    // once if no session was attached.
    if (State::type() && PyObject_TypeCheck(self.ptr(), State::type()) && nb::inst_ready(self))
        State::of(self).lifetime.shut_down(self, kPublisherShutdown, kLog.in("shutdown"));
    else
        EndpointLifetime::shut_down_without_uses(self, kPublisherShutdown, kLog.in("shutdown"));
}

void publisher_release(nb::handle self) {
    if (State::type() && PyObject_TypeCheck(self.ptr(), State::type()) && nb::inst_ready(self)) {
        PublisherCore &core = State::of(self);
        // Empties both references to the Zenoh publisher held by the state, then drops the session
        // attribute.
        core.put = nb::object();
        core.zenoh_publisher = nb::object();
    }
    delete_attributes(self, {"_session"});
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
    // The class and instance are given to super() explicitly, since a plain C++ function has no
    // enclosing class for super() to find.
    super_of(g_rate_limited_publisher.get(), self).attr("__init__")(topic, session, serializer, config, qos);
    self.attr("_rate_limiter") = limiter;
    self.attr("_burst") = burst;
    kLog.debug("__init__", "Created rate-limited publisher for '" + text_of(topic) + "' at " + text_of(rate) + " Hz");
}

nb::object rate_limited_publish(nb::handle self, nb::handle message, nb::handle blocking) {
    if (s::exiting())
        return nb::bool_(false);  // not sent on: the exit drops it
    nb::object limiter = s::attr_of(self, kRateLimiter);
    // Blocking waits in limiter.sleep; non-blocking asks try_acquire once and returns False
    // without publishing when the rate is exceeded.
    if (s::is_true(blocking)) {
        s::call_user(limiter.attr("sleep"));
    } else if (!s::is_true(s::call_user(limiter.attr("try_acquire")))) {
        return nb::bool_(false);
    }
    // Goes through Publisher.publish, so encoding and counting are shared; its errors propagate,
    // and True means publish returned.
    super_of(g_rate_limited_publisher.get(), self).attr("publish")(message);
    return nb::bool_(true);
}

nb::object rate_limited_publish_nowait(nb::handle self, nb::handle message) {
    // Looks publish up on self, so an override in a subclass is used.
    return s::call_user(s::attr_of(self, kPublish), message, "blocking"_a = false);
}

void rate_limited_set_rate(nb::handle self, nb::handle rate) {
    // The new limiter is built before the assignment, so a refused rate raises and the old limiter
    // stays; an accepted one starts its pacing anew.
    self.attr("_rate_limiter") = new_rate_limiter(rate);
    kLog.debug("set_rate", "Updated rate for '" + text_of(s::attr_of(self, kTopic)) + "' to " + text_of(rate) + " Hz");
}

}  // namespace

// Imports the required modules first, then builds the core class that both Python classes derive
// from.
void define_publisher(nb::module_ &m) {
    s::require("tolvar.serialization");
    s::require("tolvar.utils");
    s::define_endpoint_lock(m);
    define_core(m);
    s::bind_from(m, "tolvar.core.session", {"get_session", "get_session_manager"});
    s::bind_from(m, "tolvar.core.config", {"ZenohConfig"});
    s::bind_from(m, "tolvar.core.constants", {"UNSET"});
    s::bind_from(m, "tolvar.serialization", {"serialize_auto"});
    s::bind_from(m, "tolvar.utils", {"RateLimiter"});

    // UNSET is the serializer's default, so omitting the argument picks the automatic codec while
    // None turns encoding off.
    nb::object unset = nb::borrow(core::unset());
    nb::dict ns;
    ns["__doc__"] =
        "Sends messages on one topic through a Zenoh publisher. Without a session it uses the shared "
        "session and registers itself with the session manager.";
    ns["__init__"] = s::method("__init__", &publisher_init, "topic"_a.none(), "session"_a.none() = nb::none(),
                               "serializer"_a.none() = unset, "config"_a.none() = nb::none(), "qos"_a.none() = nb::none());
    add_field_property(ns, "session", "_session", "The Zenoh session in use.");
    add_field_property(ns, "zenoh_publisher", "_zenoh_publisher", "The declared Zenoh publisher.");
    ns["publish"] = s::c_method(State::cls.get(), &g_publish_def);
    ns["publish_raw"] = s::method("publish_raw", &publisher_publish_raw, "data"_a.none(),
                                  "Sends `data` without any encoding.");
    ns["get_stats"] = s::method("get_stats", &publisher_stats,
                                "{\"topic\", \"publish_count\", \"last_publish_time_ns\"}");
    ns["shutdown"] = s::method("shutdown", &publisher_shutdown,
                               "Unregisters (standalone) and undeclares; never raises; repeatable.");
    add_lifecycle_methods(ns, &publisher_release);
    // Deriving from the core class lets State::of accept Publisher instances, so the message path
    // reaches the fields directly.
    nb::object publisher = s::make_class(m, "Publisher", ns, nb::make_tuple(State::cls.get()));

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
    rl["get_rate"] = s::method("get_rate", [](nb::handle self) -> nb::object {
        return s::attr_of(self, kRateLimiter).attr("target_rate_hz");
    });
    rl["get_rate_stats"] = s::method(
        "get_rate_stats", [](nb::handle self) { return s::attr_of(self, kRateLimiter).attr("get_stats")(); });
    rl["reset_rate_limiter"] = s::method(
        "reset_rate_limiter", [](nb::handle self) { s::attr_of(self, kRateLimiter).attr("reset")(); });
    nb::object rate_limited = s::make_class(m, "RateLimitedPublisher", rl, nb::make_tuple(publisher));
    // Kept for the super() calls in rate_limited_init and rate_limited_publish.
    g_rate_limited_publisher.set(rate_limited);
}

}  // namespace tolvar::api
