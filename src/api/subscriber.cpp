#include "api/subscriber.hpp"

#include "api/common.hpp"
#include "core/constants.hpp"
#include "core/session.hpp"
#include "serialization/base.hpp"
#include "support/log.hpp"
#include "support/module_tree.hpp"
#include "support/record.hpp"

namespace tolvar::api {
namespace {

namespace s = tolvar::support;

PyObject *g_buffered = nullptr;  // BufferedSubscriber

// Attribute names of the sample path, interned once.
struct Names {
    PyObject *topic, *callback, *deserializer, *buffer_size, *message_buffer, *buffer_lock, *receive_count,
        *last_receive_time_ns, *latest_message, *lock, *payload, *to_bytes, *append;
};
Names N{};

void init_names() {
    N = {intern("topic"),          intern("callback"),        intern("deserializer"),
         intern("buffer_size"),    intern("_message_buffer"), intern("_buffer_lock"),
         intern("_receive_count"), intern("_last_receive_time_ns"), intern("_latest_message"),
         intern("_lock"),          intern("payload"),         intern("to_bytes"),
         intern("append")};
}

bool truthy(nb::handle value) {
    int r = PyObject_IsTrue(value.ptr());
    if (r < 0)
        throw nb::python_error();
    return r != 0;
}

std::string text_of(nb::handle value) { return nb::str(value).c_str(); }

nb::object call_method0(nb::handle target, PyObject *name) {
    PyObject *args[1] = {target.ptr()};
    PyObject *r = PyObject_VectorcallMethod(name, args, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
    if (!r)
        throw nb::python_error();
    return nb::steal(r);
}

nb::object call1(nb::handle fn, nb::handle arg) {
    PyObject *args[2] = {nullptr, arg.ptr()};
    PyObject *r = PyObject_Vectorcall(fn.ptr(), args + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
    if (!r)
        throw nb::python_error();
    return nb::steal(r);
}

nb::object get_attr(nb::handle target, PyObject *name) {
    PyObject *value = PyObject_GetAttr(target.ptr(), name);
    if (!value)
        throw nb::python_error();
    return nb::steal(value);
}

Py_ssize_t length_of(nb::handle sequence) {
    Py_ssize_t length = PyObject_Length(sequence.ptr());
    if (length < 0)
        throw nb::python_error();
    return length;
}

// length > capacity, for any capacity that compares with an integer.
bool exceeds(Py_ssize_t length, nb::handle capacity) {
    if (PyLong_CheckExact(capacity.ptr())) {
        int overflow = 0;
        long long limit = PyLong_AsLongLongAndOverflow(capacity.ptr(), &overflow);
        if (overflow == 0 && !(limit == -1 && PyErr_Occurred()))
            return length > limit;
        PyErr_Clear();
    }
    int r = PyObject_RichCompareBool(nb::int_(length).ptr(), capacity.ptr(), Py_GT);
    if (r < 0)
        throw nb::python_error();
    return r != 0;
}

// Appends to the buffer and drops its oldest message when it then holds more
// than `buffer_size`: one removal per sample, never more.
void buffer_message(const Fields &fields, nb::handle message) {
    nb::object dropped;  // freed after the lock is released
    LockHold hold(fields.get(N.buffer_lock));
    nb::object buffer = fields.get(N.message_buffer);
    if (PyList_CheckExact(buffer.ptr())) {
        if (PyList_Append(buffer.ptr(), message.ptr()) != 0)
            throw nb::python_error();
    } else {
        call1(get_attr(buffer, N.append), message);
    }
    if (exceeds(length_of(buffer), fields.get(N.buffer_size))) {
        if (PyList_CheckExact(buffer.ptr()) && PyList_GET_SIZE(buffer.ptr()) > 0)
            dropped = nb::borrow(PyList_GET_ITEM(buffer.ptr(), 0));
        if (PySequence_DelItem(buffer.ptr(), 0) != 0)
            throw nb::python_error();
    }
}

// --- Subscriber --------------------------------------------------------------

void subscriber_init(nb::handle self, nb::handle topic, nb::handle callback, nb::handle session,
                     nb::handle deserializer, nb::handle config, nb::handle buffer_size, nb::handle qos) {
    self.attr("topic") = topic;
    self.attr("callback") = callback;
    self.attr("deserializer") =
        deserializer.ptr() == core::unset() ? automatic_codec("deserialize_auto") : nb::borrow(deserializer);
    self.attr("buffer_size") = buffer_size;
    bool managed = attach_session(self, session, config);
    if (managed)
        s::log_info("Created standalone subscriber for '" + text_of(topic) + "'");
    else
        s::log_debug("Created subscriber for topic '" + text_of(topic) + "'");
    // Everything the sample callback reads exists before the declaration:
    // Zenoh may deliver a sample before this constructor returns.
    self.attr("_message_buffer") = nb::list();
    self.attr("_buffer_lock") = new_endpoint_lock();
    self.attr("_receive_count") = 0;
    self.attr("_last_receive_time_ns") = nb::none();
    self.attr("_latest_message") = nb::none();
    self.attr("_lock") = new_endpoint_lock();

    declare_guarded(
        [&] {
            self.attr("_zenoh_subscriber") =
                self.attr("_session").attr("declare_subscriber")(topic, self.attr("_on_sample"));
            shut_down_before_exit(self);
            if (managed)
                core::get_session_manager().attr("register_subscriber")(topic, self);
        },
        "Failed to create subscriber for '" + text_of(topic) + "': ");
}

// Runs on Zenoh's callback thread: nothing may escape from here.
void subscriber_on_sample(nb::handle self, nb::handle sample) {
    try {
        Fields fields(self);
        nb::object raw = call_method0(get_attr(sample, N.payload), N.to_bytes);
        nb::object message;
        nb::object deserializer = fields.get(N.deserializer);
        if (truthy(deserializer)) {
            try {
                if (deserializer.ptr() == serialization::deserialize_auto_function().ptr() &&
                    PyBytes_CheckExact(raw.ptr()))
                    message = serialization::deserialize_auto(PyBytes_AS_STRING(raw.ptr()),
                                                              static_cast<std::size_t>(PyBytes_GET_SIZE(raw.ptr())));
                else
                    message = call1(deserializer, raw);
            } catch (...) {
                if (!s::current_is_ordinary())
                    throw;
                std::string text = s::current_error_text();
                s::log_error("Failed to decode message on '" + text_of(fields.get(N.topic)) + "': " + text);
                return;
            }
        } else {
            message = std::move(raw);
        }
        {
            nb::object now = nb::int_(wall_time_ns());
            nb::object old_count, old_time, old_latest;  // freed after the lock is released
            LockHold hold(fields.get(N.lock));
            old_count = fields.get(N.receive_count);
            old_time = fields.get(N.last_receive_time_ns);
            old_latest = fields.get(N.latest_message);
            PyObject *next = PyNumber_Add(old_count.ptr(), nb::int_(1).ptr());
            if (!next)
                throw nb::python_error();
            fields.set(N.receive_count, nb::steal(next));
            fields.set(N.last_receive_time_ns, now);
            fields.set(N.latest_message, message);
        }
        buffer_message(fields, message);

        nb::object callback = fields.get(N.callback);
        if (truthy(callback)) {
            try {
                call1(callback, message);
            } catch (...) {
                if (!s::current_is_ordinary())
                    throw;
                std::string text = s::current_error_text();
                s::log_error("Error in subscriber callback for '" + text_of(fields.get(N.topic)) + "': " + text);
            }
        }
    } catch (...) {
        s::report_unraisable("handling a sample of a tolvar subscriber");
    }
}

nb::object subscriber_latest(nb::handle self) {
    Fields fields(self);
    LockHold hold(fields.get(N.lock));
    return fields.get(N.latest_message);
}

nb::object subscriber_buffer(nb::handle self) {
    Fields fields(self);
    LockHold hold(fields.get(N.buffer_lock));
    PyObject *copy = PySequence_List(fields.get(N.message_buffer).ptr());
    if (!copy)
        throw nb::python_error();
    return nb::steal(copy);
}

nb::object subscriber_wait(nb::handle self, nb::handle timeout) {
    double start = wall_time_s();
    double limit = nb::cast<double>(timeout);
    Fields fields(self);
    nb::object initial;
    {
        LockHold hold(fields.get(N.lock));
        initial = fields.get(N.receive_count);
    }
    while (wall_time_s() - start < limit) {
        {
            LockHold hold(fields.get(N.lock));
            int newer = PyObject_RichCompareBool(fields.get(N.receive_count).ptr(), initial.ptr(), Py_GT);
            if (newer < 0)
                throw nb::python_error();
            if (newer)
                return fields.get(N.latest_message);
        }
        sleep_without_gil(0.05);
        if (PyErr_CheckSignals() != 0)
            throw nb::python_error();
    }
    return nb::none();
}

nb::dict subscriber_stats(nb::handle self) {
    Fields fields(self);
    nb::dict stats;
    {
        LockHold hold(fields.get(N.lock));
        stats["topic"] = fields.get(N.topic);
        stats["receive_count"] = fields.get(N.receive_count);
        stats["last_receive_time_ns"] = fields.get(N.last_receive_time_ns);
    }
    LockHold hold(fields.get(N.buffer_lock));
    stats["buffer_size"] = length_of(fields.get(N.message_buffer));
    return stats;
}

void subscriber_shutdown(nb::handle self) {
    shutdown_endpoint(self, core::Registry::Subscribers, "topic", "_zenoh_subscriber",
                      "Error shutting down subscriber: ");
}

// --- BufferedSubscriber ------------------------------------------------------

void buffered_init(nb::handle self, nb::handle topic, nb::handle callback, nb::handle session,
                   nb::handle deserializer, nb::handle config, nb::handle buffer_size, nb::handle qos) {
    super_of(g_buffered, self).attr("__init__")(topic, callback, session, deserializer, config, buffer_size, qos);
    s::log_debug("Created buffered subscriber for '" + text_of(topic) + "' with buffer size " +
                 text_of(buffer_size));
}

void buffered_clear(nb::handle self) {
    Fields fields(self);
    nb::object removed;  // the messages are freed after the lock is released
    LockHold hold(fields.get(N.buffer_lock));
    nb::object buffer = fields.get(N.message_buffer);
    removed = nb::steal(PySequence_List(buffer.ptr()));
    if (!removed.is_valid())
        throw nb::python_error();
    buffer.attr("clear")();
}

Py_ssize_t buffered_size(nb::handle self) {
    Fields fields(self);
    LockHold hold(fields.get(N.buffer_lock));
    return length_of(fields.get(N.message_buffer));
}

}  // namespace

void define_subscriber(nb::module_ &m) {
    s::require("tolvar.serialization");
    s::require("tolvar.api.publisher");  // defines the endpoint lock
    init_names();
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
    ns["_on_sample"] = s::method("_on_sample", &subscriber_on_sample, "sample"_a.none(),
                                 "Zenoh's callback for every sample.");
    ns["get_latest"] = s::method("get_latest", &subscriber_latest, "The latest message, or None.");
    ns["get_buffer"] = s::method("get_buffer", &subscriber_buffer, "A new list of the buffered messages.");
    ns["wait_for_message"] = s::method("wait_for_message", &subscriber_wait, "timeout"_a.none() = 5.0,
                                       "The latest message once a new one arrived, or None after "
                                       "`timeout` seconds.");
    ns["get_stats"] = s::method("get_stats", &subscriber_stats,
                                "{\"topic\", \"receive_count\", \"last_receive_time_ns\", \"buffer_size\"}");
    ns["shutdown"] = s::method("shutdown", &subscriber_shutdown,
                               "Unregisters (standalone) and undeclares; never raises; repeatable.");
    add_lifecycle_methods(ns);
    nb::object subscriber = s::make_class(m, "Subscriber", ns);

    nb::dict bs;
    bs["__doc__"] = "A Subscriber that keeps the 100 most recent messages by default.";
    bs["__init__"] = s::method("__init__", &buffered_init, "topic"_a.none(), "callback"_a.none() = nb::none(),
                               "session"_a.none() = nb::none(), "deserializer"_a.none() = unset, "config"_a.none() = nb::none(),
                               "buffer_size"_a.none() = 100, "qos"_a.none() = nb::none());
    bs["clear_buffer"] = s::method("clear_buffer", &buffered_clear, "Empties the buffer.");
    bs["get_buffer_size"] = s::method("get_buffer_size", &buffered_size,
                                      "The number of messages buffered now.");
    nb::object buffered = s::make_class(m, "BufferedSubscriber", bs, nb::make_tuple(subscriber));
    g_buffered = buffered.inc_ref().ptr();
}

}  // namespace tolvar::api
