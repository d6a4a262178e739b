#include "api/subscriber.hpp"

#include "api/callback_threads.hpp"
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
#include "support/gil.hpp"
#include "support/lock.hpp"
#include "support/log.hpp"
#include "support/module_tree.hpp"
#include "support/record.hpp"
#include "support/text.hpp"

#include <chrono>
#include <cstdint>
#include <cstring>
#include <new>

namespace tolvar::api {
namespace {

namespace s = tolvar::support;

constexpr s::Logger kLog("tolvar.api.subscriber");

s::ProcessLifetimeRef g_buffered;  // BufferedSubscriber

// The C++ state of a Subscriber, a base of the Python class: the fields that
// the sample path reads or writes live here, so a sample looks nothing up.
// Python sees each of them as a property under its field name.
struct SubscriberCore {
    nb::object callback, deserializer, buffer_size;
    nb::object message_buffer;  // `_message_buffer`, under buffer_lock
    nb::object buffer_lock;     // `_buffer_lock`
    nb::object lock;            // `_lock`, over the two below
    MessageCount received;      // `_receive_count`, `_last_receive_time_ns`
    nb::object latest_message;  // `_latest_message`
};

using State = NativeState<SubscriberCore>;

constexpr MessageCountNames kReceivedNames{"_receive_count", "_last_receive_time_ns", "receive_count",
                                           "last_receive_time_ns"};

template <class F>
void each_field(SubscriberCore &c, F &&f) {
    f(c.callback);
    f(c.deserializer);
    f(c.buffer_size);
    f(c.message_buffer);
    f(c.buffer_lock);
    f(c.lock);
    f(c.latest_message);
}

int core_traverse(PyObject *self, visitproc visit, void *arg) {
    Py_VISIT(Py_TYPE(self));
    int result = 0;
    each_field(*nb::inst_ptr<SubscriberCore>(self), [&](nb::object &field) {
        if (!result && field.is_valid())
            result = visit(field.ptr(), arg);
    });
    return result;
}

int core_clear(PyObject *self) {
    each_field(*nb::inst_ptr<SubscriberCore>(self), [](nb::object &field) { field = nb::object(); });
    return 0;
}

PyType_Slot g_core_slots[] = {{Py_tp_traverse, (void *) core_traverse},
                              {Py_tp_clear, (void *) core_clear},
                              {0, nullptr}};


template <nb::object SubscriberCore::*Field>
void object_property(nb::class_<SubscriberCore> &cls, const char *name) {
    s::def_prop_rw(
        cls, name, [name](SubscriberCore &c) { return assigned(c.*Field, name); },
        [](SubscriberCore &c, nb::handle v) { c.*Field = nb::borrow(v); }, nb::arg("value").none());
}

void define_core(nb::module_ &m) {
    if (State::reuse(m, "_SubscriberCore"))
        return;
    nb::class_<SubscriberCore> cls(m, "_SubscriberCore", nb::type_slots(g_core_slots),
                                   "The state of a Subscriber that its sample path uses.");
    object_property<&SubscriberCore::callback>(cls, "callback");
    object_property<&SubscriberCore::deserializer>(cls, "deserializer");
    object_property<&SubscriberCore::buffer_size>(cls, "buffer_size");
    object_property<&SubscriberCore::message_buffer>(cls, "_message_buffer");
    object_property<&SubscriberCore::buffer_lock>(cls, "_buffer_lock");
    object_property<&SubscriberCore::lock>(cls, "_lock");
    object_property<&SubscriberCore::latest_message>(cls, "_latest_message");
    def_message_count(cls, &SubscriberCore::received, kReceivedNames);
    State::keep(cls);
}

// Attribute names of the sample path.
const s::InternedName kTopic("topic");
const s::InternedName kPayload("payload");
const s::InternedName kToBytes("to_bytes");
const s::InternedName kAppend("append");

// A C-level getter or no-argument method of an extension type, remembered
// after a look-up for as long as the type is unchanged (its version tag, as
// the interpreter's own specialised instructions use it): the sample path
// reaches Zenoh's `Sample.payload` and `ZBytes.to_bytes` this way instead of
// looking them up by name for every sample. Anything else takes the ordinary
// look-up.
struct CachedSlot {
    PyTypeObject *type = nullptr;  // a strong reference
    unsigned int version = 0;
    getter get = nullptr;
    void *closure = nullptr;
    PyCFunction noargs = nullptr;

    bool current(PyTypeObject *t) const { return t == type && version != 0 && t->tp_version_tag == version; }

    // The descriptor `name` of `t`, if `t` looks attributes up the standard way.
    static PyObject *lookup(PyTypeObject *t, PyObject *name) {
        if (t->tp_getattro != PyObject_GenericGetAttr)
            return nullptr;
        return _PyType_Lookup(t, name);  // borrowed; gives `t` a version tag
    }

    void remember(PyTypeObject *t) {
        if (t != type) {
            Py_XDECREF(reinterpret_cast<PyObject *>(type));
            type = reinterpret_cast<PyTypeObject *>(Py_NewRef(reinterpret_cast<PyObject *>(t)));
        }
        version = (t->tp_flags & Py_TPFLAGS_VALID_VERSION_TAG) ? t->tp_version_tag : 0;
    }

    // obj.<name> for a getset descriptor.
    nb::object attribute(nb::handle obj, PyObject *name) {
        PyTypeObject *t = Py_TYPE(obj.ptr());
        if (!current(t)) {
            PyObject *descr = lookup(t, name);
            if (!descr || !Py_IS_TYPE(descr, &PyGetSetDescr_Type) ||
                !reinterpret_cast<PyGetSetDescrObject *>(descr)->d_getset->get)
                return s::attr_of(obj, name);
            PyGetSetDef *def = reinterpret_cast<PyGetSetDescrObject *>(descr)->d_getset;
            get = def->get;
            closure = def->closure;
            remember(t);
        }
        return s::checked(get(obj.ptr(), closure));
    }

    // obj.<name>() for a METH_NOARGS method descriptor, on an object without
    // an instance dictionary that could hide it.
    nb::object call0(nb::handle obj, PyObject *name) {
        PyTypeObject *t = Py_TYPE(obj.ptr());
        if (!current(t)) {
            PyObject *descr = t->tp_dictoffset == 0 ? lookup(t, name) : nullptr;
            if (!descr || !Py_IS_TYPE(descr, &PyMethodDescr_Type) ||
                (reinterpret_cast<PyMethodDescrObject *>(descr)->d_method->ml_flags & ~METH_COEXIST) !=
                    METH_NOARGS) {
                PyObject *args[1] = {obj.ptr()};
                return s::checked(
                    PyObject_VectorcallMethod(name, args, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
            }
            noargs = reinterpret_cast<PyMethodDescrObject *>(descr)->d_method->ml_meth;
            remember(t);
        }
        return s::checked(noargs(obj.ptr(), nullptr));
    }
};
CachedSlot g_payload, g_to_bytes;

// sample.payload.to_bytes()
nb::object payload_bytes(nb::handle sample) {
    nb::object payload = g_payload.attribute(sample, kPayload.ptr());
    return g_to_bytes.call0(payload, kToBytes.ptr());
}

using support::text_of;

// length > capacity, for any capacity that compares with an integer.
bool exceeds(Py_ssize_t length, nb::handle capacity) {
    if (PyLong_CheckExact(capacity.ptr())) {
        int overflow = 0;
        long long limit = PyLong_AsLongLongAndOverflow(capacity.ptr(), &overflow);
        if (overflow == 0 && !(limit == -1 && PyErr_Occurred()))
            return length > limit;
        PyErr_Clear();
    }
    return s::compare(nb::int_(length), capacity, Py_GT);
}

// Appends to the buffer and drops its oldest message when it then holds more
// than `buffer_size`: one removal per sample, never more. The dropped message
// is handed to `dropped`, for the caller to free once nothing waits on it.
void buffer_message(SubscriberCore &core, nb::handle message, nb::object &dropped) {
    // Copies: a comparison with a capacity that is no int may run Python code.
    nb::object capacity = assigned(core.buffer_size, "buffer_size");
    s::LockHold hold(assigned(core.buffer_lock, "_buffer_lock"));
    nb::object buffer = assigned(core.message_buffer, "_message_buffer");
    if (PyList_CheckExact(buffer.ptr()) && PyLong_CheckExact(capacity.ptr())) {
        // A full buffer: shifting the messages down by one in place gives the
        // list that appending and removing the first would, without growing
        // and shrinking it for every sample.
        Py_ssize_t length = PyList_GET_SIZE(buffer.ptr());
        int overflow = 0;
        long long limit = PyLong_AsLongLongAndOverflow(capacity.ptr(), &overflow);
        if (!overflow && length > 0 && limit == length) {
            PyObject **items = reinterpret_cast<PyListObject *>(buffer.ptr())->ob_item;
            dropped = nb::steal(items[0]);
            std::memmove(items, items + 1, static_cast<std::size_t>(length - 1) * sizeof(PyObject *));
            items[length - 1] = Py_NewRef(message.ptr());
            return;
        }
        PyErr_Clear();
    }
    if (PyList_CheckExact(buffer.ptr())) {
        if (PyList_Append(buffer.ptr(), message.ptr()) != 0)
            throw nb::python_error();
    } else {
        s::call_user(s::attr_of(buffer, kAppend), message);
    }
    if (exceeds(s::length_of(buffer), capacity)) {
        if (PyList_CheckExact(buffer.ptr()) && PyList_GET_SIZE(buffer.ptr()) > 0)
            dropped = nb::borrow(PyList_GET_ITEM(buffer.ptr(), 0));
        if (PySequence_DelItem(buffer.ptr(), 0) != 0)
            throw nb::python_error();
    }
}

// --- Subscriber --------------------------------------------------------------

constexpr EndpointShutdownInfo kSubscriberShutdown{core::Registry::Subscribers, "topic", "_zenoh_subscriber",
                                      "Error shutting down subscriber: "};

void subscriber_init(nb::handle self, nb::handle topic, nb::handle callback, nb::handle session,
                     nb::handle deserializer, nb::handle config, nb::handle buffer_size, nb::handle qos) {
    SubscriberCore &state = State::make(self);
    self.attr("topic") = topic;
    state.callback = nb::borrow(callback);
    state.deserializer =
        deserializer.ptr() == core::unset() ? automatic_codec("deserialize_auto") : nb::borrow(deserializer);
    state.buffer_size = nb::borrow(buffer_size);
    bool managed = attach_session(self, session, config);
    if (managed)
        kLog.info("__init__", "Created standalone subscriber for '" + text_of(topic) + "'");
    else
        kLog.debug("__init__", "Created subscriber for topic '" + text_of(topic) + "'");
    // Everything the sample callback reads exists before the declaration:
    // Zenoh may deliver a sample before this constructor returns.
    state.message_buffer = nb::list();
    state.buffer_lock = s::new_endpoint_lock();
    state.received.clear();
    state.latest_message = nb::none();
    state.lock = s::new_endpoint_lock();

    s::call_guarded(
        [&] {
            self.attr("_zenoh_subscriber") =
                declare_with_callback(self, "declare_subscriber", topic, "_on_sample");
            if (managed)
                EndpointLifetime::register_declared(self, kSubscriberShutdown, kLog.in("__init__"));
        },
        kLog.in("__init__"), "Failed to create subscriber for '" + text_of(topic) + "': ", s::kLogAndRaise);
}

// Runs a step of the sample path on `self`; an ordinary failure is logged
// as `before` + topic + "': " + its text. False when it failed.
template <class F>
bool sample_step(nb::handle self, const char *before, F &&f) {
    return s::call_guarded(std::forward<F>(f), kLog.in("_on_sample"),
                           [&] { return before + text_of(s::attr_of(self, kTopic)) + "': "; });
}

// Runs on Zenoh's callback thread: nothing may escape from here.
void on_sample(nb::handle self, nb::handle sample) {
    // The messages that this sample replaces (as the latest, and in the
    // buffer) are freed last, after the user callback: freeing a large one
    // costs time that the new message need not wait for.
    nb::object previous, dropped;
    try {
        SubscriberCore &core = State::of(self);
        nb::object raw = payload_bytes(sample);
        nb::object message;
        const nb::object &deserializer = assigned(core.deserializer, "deserializer");
        if (deserializer.is_none()) {
            message = std::move(raw);
        } else if (deserializer.ptr() == serialization::deserialize_auto_function().ptr() &&
                   PyBytes_CheckExact(raw.ptr())) {
            // A message that cannot be decoded goes no further.
            if (!sample_step(self, "Failed to decode message on '",
                             [&] { message = serialization::deserialize_auto_bytes(raw); }))
                return;
        } else if (s::is_true(deserializer)) {
            nb::object decode = deserializer;  // held: the call may reassign the field
            if (!sample_step(self, "Failed to decode message on '", [&] { message = s::call_user(decode, raw); }))
                return;
        } else {
            message = std::move(raw);
        }
        {
            std::int64_t now = wall_time_ns();
            s::LockHold hold(assigned(core.lock, "_lock"));
            core.received.add(now);
            previous = std::move(core.latest_message);
            core.latest_message = message;
        }
        buffer_message(core, message, dropped);

        const nb::object &callback = assigned(core.callback, "callback");
        if (!callback.is_none() && s::is_true(callback)) {
            nb::object run = callback;  // held: the call may reassign the field
            sample_step(self, "Error in subscriber callback for '", [&] { s::call_user(run, message); });
        }
    } catch (...) {
        s::report_unraisable("handling a sample of a tolvar subscriber");
    }
}

// `_on_sample` as a one-argument C method of the state class: Zenoh calls it
// for every sample, so it skips the general argument handling of a bound
// function.
PyObject *on_sample_method(PyObject *self, PyObject *sample) {
    CallbackScope callback;
    if (!callback.entered())
        return Py_NewRef(Py_None);
    s::CallScope scope;
    on_sample(self, sample);
    return Py_NewRef(Py_None);
}

PyMethodDef g_on_sample_def = {"_on_sample", on_sample_method, METH_O,
                               "_on_sample($self, sample, /)\n--\n\nZenoh's callback for every sample."};

// A subscriber inherited through a fork receives nothing in the child: what
// it holds came to the parent.
constexpr const char *kInherited = "subscriber";

nb::object subscriber_latest(nb::handle self) {
    raise_if_inherited(self, kInherited, "topic");
    SubscriberCore &core = State::of(self);
    s::LockHold hold(assigned(core.lock, "_lock"));
    return assigned(core.latest_message, "_latest_message");
}

nb::object subscriber_buffer(nb::handle self) {
    raise_if_inherited(self, kInherited, "topic");
    SubscriberCore &core = State::of(self);
    s::LockHold hold(assigned(core.buffer_lock, "_buffer_lock"));
    return s::list_of(assigned(core.message_buffer, "_message_buffer"));
}

nb::object subscriber_wait(nb::handle self, nb::handle timeout) {
    raise_if_inherited(self, kInherited, "topic");
    SubscriberCore &core = State::of(self);
    double start = wall_time_s();
    double limit = s::as_double(timeout);
    std::int64_t initial;
    {
        s::LockHold hold(assigned(core.lock, "_lock"));
        initial = core.received.count;
    }
    nb::object message = nb::none();
    s::poll_without_gil(
        [&] {
            if (!(wall_time_s() - start < limit) || s::exiting())
                return true;
            s::LockHold hold(assigned(core.lock, "_lock"));
            if (core.received.count <= initial)
                return false;
            message = assigned(core.latest_message, "_latest_message");
            return true;
        },
        std::chrono::milliseconds(50), s::Signals::Check);
    return message;
}

nb::dict subscriber_stats(nb::handle self) {
    SubscriberCore &core = State::of(self);
    nb::dict stats;
    stats["topic"] = s::attr_of(self, kTopic);
    add_message_count(stats, core.received, assigned(core.lock, "_lock"), kReceivedNames);
    Py_ssize_t length;
    {
        s::LockHold hold(assigned(core.buffer_lock, "_buffer_lock"));
        length = s::length_of(assigned(core.message_buffer, "_message_buffer"));
    }
    stats["buffer_size"] = length;
    return stats;
}

// No caller's thread uses a Zenoh subscriber: its samples are callbacks.
void subscriber_shutdown(nb::handle self) {
    EndpointLifetime::shut_down_without_uses(self, kSubscriberShutdown, kLog.in("shutdown"));
}

// --- BufferedSubscriber ------------------------------------------------------

void buffered_init(nb::handle self, nb::handle topic, nb::handle callback, nb::handle session,
                   nb::handle deserializer, nb::handle config, nb::handle buffer_size, nb::handle qos) {
    super_of(g_buffered.get(), self).attr("__init__")(topic, callback, session, deserializer, config, buffer_size, qos);
    kLog.debug("__init__", "Created buffered subscriber for '" + text_of(topic) + "' with buffer size " +
                           text_of(buffer_size));
}

void buffered_clear(nb::handle self) {
    SubscriberCore &core = State::of(self);
    nb::object removed;  // the messages are freed after the lock is released
    s::LockHold hold(assigned(core.buffer_lock, "_buffer_lock"));
    nb::object buffer = assigned(core.message_buffer, "_message_buffer");
    removed = s::list_of(buffer);
    buffer.attr("clear")();
}

Py_ssize_t buffered_size(nb::handle self) {
    SubscriberCore &core = State::of(self);
    s::LockHold hold(assigned(core.buffer_lock, "_buffer_lock"));
    return s::length_of(assigned(core.message_buffer, "_message_buffer"));
}

}  // namespace

void define_subscriber(nb::module_ &m) {
    s::require("tolvar.serialization");
    s::require("tolvar.api.publisher");  // defines the endpoint lock
    define_core(m);
    s::bind_from(m, "tolvar.core.session", {"get_session", "get_session_manager"});
    s::bind_from(m, "tolvar.core.config", {"ZenohConfig"});
    s::bind_from(m, "tolvar.core.constants", {"UNSET"});
    s::bind_from(m, "tolvar.serialization", {"deserialize_auto"});

    nb::object unset = nb::borrow(core::unset());
    nb::dict ns;
    ns["__doc__"] =
        "Receives the messages of one topic: decodes, counts and buffers them and runs an optional "
        "callback. Without a session it uses the shared session and registers itself with the "
        "session manager.";
    ns["__init__"] = s::method("__init__", &subscriber_init, "topic"_a.none(), "callback"_a.none() = nb::none(),
                               "session"_a.none() = nb::none(), "deserializer"_a.none() = unset, "config"_a.none() = nb::none(),
                               "buffer_size"_a.none() = 1, "qos"_a.none() = nb::none());
    add_field_property(ns, "session", "_session", "The Zenoh session in use.");
    add_field_property(ns, "zenoh_subscriber", "_zenoh_subscriber", "The declared Zenoh subscriber.");
    ns["_on_sample"] = s::c_method(State::cls.get(), &g_on_sample_def);
    ns["get_latest"] = s::method("get_latest", &subscriber_latest, "The latest message, or None.");
    ns["get_buffer"] = s::method("get_buffer", &subscriber_buffer, "A new list of the buffered messages.");
    ns["wait_for_message"] = s::method("wait_for_message", &subscriber_wait, "timeout"_a.none() = 5.0,
                                       "The latest message once a new one arrived, or None after "
                                       "`timeout` seconds.");
    ns["get_stats"] = s::method("get_stats", &subscriber_stats,
                                "{\"topic\", \"receive_count\", \"last_receive_time_ns\", \"buffer_size\"}");
    ns["shutdown"] = s::method("shutdown", &subscriber_shutdown,
                               "Unregisters (standalone) and undeclares; never raises; repeatable.");
    add_lifecycle_methods(ns,
                          [](nb::handle self) { delete_attributes(self, {"_zenoh_subscriber", "_session"}); });
    nb::object subscriber = s::make_class(m, "Subscriber", ns, nb::make_tuple(State::cls.get()));

    nb::dict bs;
    bs["__doc__"] = "A Subscriber that keeps the 100 most recent messages by default.";
    bs["__init__"] = s::method("__init__", &buffered_init, "topic"_a.none(), "callback"_a.none() = nb::none(),
                               "session"_a.none() = nb::none(), "deserializer"_a.none() = unset, "config"_a.none() = nb::none(),
                               "buffer_size"_a.none() = 100, "qos"_a.none() = nb::none());
    bs["clear_buffer"] = s::method("clear_buffer", &buffered_clear, "Empties the buffer.");
    bs["get_buffer_size"] = s::method("get_buffer_size", &buffered_size,
                                      "The number of messages buffered now.");
    nb::object buffered = s::make_class(m, "BufferedSubscriber", bs, nb::make_tuple(subscriber));
    g_buffered.set(buffered);
}

}  // namespace tolvar::api
