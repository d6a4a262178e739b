// tolvar.api.service: Service answers queries under a name through a Zenoh
// queryable; ServiceClient sends them as Zenoh gets and takes the first
// successful reply.
//
// Both are plain Python classes whose methods are C++ functions, so their
// fields are ordinary attributes and subclasses can override any method.
// The automatic codecs and threading are globals of this module, read at the
// moment of use; the shared session and its manager come from
// tolvar.core.session at the moment of use.
#include "api/service.hpp"

#include "api/callback_threads.hpp"
#include "api/common.hpp"
#include "api/endpoint_class.hpp"
#include "api/lifetime.hpp"
#include "core/constants.hpp"
#include "core/session.hpp"
#include "serialization/base.hpp"
#include "support/binding.hpp"
#include "support/capi.hpp"
#include "support/exit.hpp"
#include "support/fork.hpp"
#include "support/guard.hpp"
#include "support/gil.hpp"
#include "support/lock.hpp"
#include "support/module_tree.hpp"
#include "support/record.hpp"
#include "support/text.hpp"

#include <algorithm>
#include <chrono>

namespace tolvar::api {
namespace {

namespace s = tolvar::support;

constexpr s::Logger kLog("tolvar.api.service");

s::ProcessLifetimeRef g_module;       // tolvar.api.service
s::ProcessLifetimeRef g_zenoh_error;  // zenoh.ZError
// The cancellation token of every query a client sends. The exit guard
// cancels it, which closes the reply receivers that clients wait in.
s::ProcessLifetimeRef g_query_token;

// Attribute names used on every query and call.
const s::InternedName kPayload("payload");
const s::InternedName kToBytes("to_bytes");
const s::InternedName kReply("reply");
const s::InternedName kOk("ok");
const s::InternedName kRecv("recv");
const s::InternedName kGet("get");
const s::InternedName kServiceName("service_name");
const s::InternedName kHandler("handler");
const s::InternedName kRequestDeserializer("request_deserializer");
const s::InternedName kResponseSerializer("response_serializer");
const s::InternedName kRequestSerializer("request_serializer");
const s::InternedName kResponseDeserializer("response_deserializer");
const s::InternedName kSession("_session");
const s::InternedName kTimeout("timeout");

nb::object global(const char *name) { return g_module.get().attr(name); }

using support::text_of;

// `codec(value)`, straight into the native codec when it is tolvar's own.
nb::object encode(nb::handle codec, nb::handle value) {
    if (codec.is(serialization::serialize_auto_function()))
        return serialization::serialize_auto(value);
    return s::call_user(codec, value);
}

// The same for a payload: the native decoder reads it in place, so an array
// comes back as a view into it and a pickle is loaded without a copy.
nb::object decode(nb::handle codec, nb::handle data) {
    if (codec.is(serialization::deserialize_auto_function()) && PyBytes_CheckExact(data.ptr()))
        return serialization::deserialize_auto_bytes(data);
    return s::call_user(codec, data);
}

nb::object empty_bytes() { return nb::bytes("", 0); }


// --- Service ---------------------------------------------------------------

constexpr EndpointShutdownInfo kServiceShutdown{core::Registry::Services, "service_name", "_queryable",
                                   "Error shutting down service: "};

void service_init(nb::handle self, nb::handle service_name, nb::handle handler, nb::handle session,
                  nb::handle request_deserializer, nb::handle response_serializer,
                  nb::handle config) {
    self.attr("service_name") = service_name;
    self.attr("handler") = handler;
    self.attr("request_deserializer") = resolve_codec(request_deserializer, global("deserialize_auto"));
    self.attr("response_serializer") = resolve_codec(response_serializer, global("serialize_auto"));
    bool managed = attach_session(self, session, config);
    if (managed)
        kLog.info("__init__", "Created standalone service '" + text_of(service_name) + "'");
    else
        kLog.info("__init__", "Service '" + text_of(service_name) + "' started");
    self.attr("_request_count") = 0;
    self.attr("_last_request_time_ns") = nb::none();
    self.attr("_lock") = s::new_endpoint_lock();

    // Zenoh may deliver a query as soon as the queryable exists, before this
    // constructor returns: everything _on_query reads is set above.
    s::call_guarded(
        [&] {
            self.attr("_queryable") =
                declare_with_callback(self, "declare_queryable", service_name, "_on_query");
            if (managed)
                EndpointLifetime::register_declared(self, kServiceShutdown, kLog.in("__init__"));
        },
        kLog.in("__init__"), "Failed to create service '" + text_of(service_name) + "': ", s::kLogAndRaise);
}

// query.reply(service_name, data): a reply to a client that does not read
// may be held back by congestion.
void reply(nb::handle self, nb::handle query, nb::handle data) {
    if (s::exiting())
        return;  // the exit closes the session: the client's call ends without it
    nb::object send = s::attr_of(query, kReply);
    nb::object name = s::attr_of(self, kServiceName);
    s::ZenohCall zenoh;
    send(name, data);
}

// The reply of a query whose handler, response encoding or reply failed:
// always the automatic encoding, whatever the service's own encoder.
void send_error_reply(nb::handle self, nb::handle query, nb::handle name, const std::string &error) {
    kLog.error("_on_query", "Service handler error for '" + text_of(name) + "': " + error);
    nb::dict body;
    body["error"] = nb::str(error.data(), error.size());
    body["type"] = "service_handler_error";
    nb::object encoded = encode(global("serialize_auto"), body);
    reply(self, query, encoded);
}

void answer(nb::handle self, nb::handle query) {
    nb::object request = nb::none();
    nb::object payload = s::attr_of(query, kPayload);
    if (!payload.is_none()) {
        nb::object raw = s::attr_of(payload, kToBytes)();
        nb::object decoder = s::attr_of(self, kRequestDeserializer);
        request = s::is_true(decoder) ? decode(decoder, raw) : raw;
    }
    count_event(self, "_request_count", "_last_request_time_ns");

    try {
        nb::object response = s::call_user(s::attr_of(self, kHandler), request);
        nb::object data;
        if (response.is_none()) {
            data = empty_bytes();
        } else {
            nb::object encoder = s::attr_of(self, kResponseSerializer);
            data = s::is_true(encoder) ? encode(encoder, response) : response;
        }
        reply(self, query, data);
    } catch (...) {
        if (!s::current_is_ordinary())
            throw;
        std::string error = s::current_error_text();
        send_error_reply(self, query, s::attr_of(self, kServiceName), error);
    }
}

// Runs on Zenoh's threads, several at once; holds no lock while Python runs
// and keeps no reference to the query once it returns.
void service_on_query(nb::handle self, nb::handle query) {
    CallbackScope callback;
    if (!callback.entered())
        return;
    s::CallScope scope;
    try {
        s::call_guarded([&] { answer(self, query); }, kLog.in("_on_query"), [&] {
            return "Failed to process query for service '" + text_of(s::attr_of(self, kServiceName)) + "': ";
        });
    } catch (...) {
        // Nothing may go back into Zenoh: an interrupt raised by a handler,
        // or a logger that failed, is reported like an error in a finaliser.
        s::report_unraisable("tolvar Service._on_query");
    }
}

// {"service_name": ..., <count key>: ..., <time key>: ...} read under `_lock`.
nb::dict read_stats(nb::handle self, const char *count_key, const char *time_key) {
    s::LockHold guard(self.attr("_lock"));
    nb::dict stats;
    stats["service_name"] = self.attr("service_name");
    stats[count_key] = self.attr((std::string("_") + count_key).c_str());
    stats[time_key] = self.attr((std::string("_") + time_key).c_str());
    return stats;
}

nb::dict service_stats(nb::handle self) { return read_stats(self, "request_count", "last_request_time_ns"); }

// No caller's thread uses a queryable: Zenoh's queries are callbacks.
void service_shutdown(nb::handle self) {
    EndpointLifetime::shut_down_without_uses(self, kServiceShutdown, kLog.in("shutdown"));
}

// --- ServiceClient ---------------------------------------------------------

void client_init(nb::handle self, nb::handle service_name, nb::handle session,
                 nb::handle request_serializer, nb::handle response_deserializer,
                 nb::handle timeout, nb::handle config) {
    self.attr("service_name") = service_name;
    self.attr("request_serializer") = resolve_codec(request_serializer, global("serialize_auto"));
    self.attr("response_deserializer") = resolve_codec(response_deserializer, global("deserialize_auto"));
    self.attr("timeout") = timeout;
    self.attr("_session") = session_for(session, config);
    self.attr("_call_count") = 0;
    self.attr("_last_call_time_ns") = nb::none();
    self.attr("_lock") = s::new_endpoint_lock();
    kLog.debug("__init__", "Created service client for '" + text_of(service_name) + "'");
}

// Waits for the next reply with the GIL released. A receiver that Zenoh has
// closed (the query ended: every answer given, nobody answering, or Zenoh's
// own time-out) yields an invalid object.
nb::object next_reply(nb::handle replies) {
    PyObject *reply = PyObject_CallMethodNoArgs(replies.ptr(), kRecv.ptr());
    if (reply)
        return nb::steal(reply);
    if (PyErr_ExceptionMatches(g_zenoh_error.ptr)) {
        PyErr_Clear();
        return nb::object();
    }
    throw nb::python_error();
}

// A client inherited through a fork would wait out every call for nothing.
constexpr const char *kInheritedClient = "client of service";

nb::object client_call(nb::handle self, nb::handle request, nb::handle timeout) {
    raise_if_inherited(self, kInheritedClient, "service_name");
    if (s::exiting())
        return nb::none();  // as a call that nobody answered
    nb::object limit = s::is_true(timeout) ? nb::borrow(timeout) : s::attr_of(self, kTimeout);
    try {
        nb::object data;
        if (request.is_none()) {
            data = empty_bytes();
        } else {
            nb::object encoder = s::attr_of(self, kRequestSerializer);
            data = encoder.is_none() ? nb::borrow(request) : encode(encoder, request);
        }

        nb::object get = s::attr_of(s::attr_of(self, kSession), kGet);
        nb::object replies = get(s::attr_of(self, kServiceName), "payload"_a = data, "timeout"_a = limit,
                                 "cancellation_token"_a = g_query_token.get());
        count_event(self, "_call_count", "_last_call_time_ns");

        // Waiting in the receiver rather than polling it every millisecond
        // takes a reply up the moment it arrives. Once Zenoh has closed the
        // receiver no reply can come: the call then waits out its time-out
        // like a poll that finds nothing, so a missing service, one that
        // could not decode the request and a slow one all end the same way.
        double seconds = s::as_double(limit);
        double start = wall_time_s();
        bool open = true;
        while (wall_time_s() - start < seconds) {
            if (s::exiting())
                return nb::none();
            if (!open) {
                s::pause_without_gil(std::chrono::duration<double>(std::min(seconds - (wall_time_s() - start), 0.05)),
                                     s::Signals::Check);
                continue;
            }
            nb::object reply = next_reply(replies);
            if (!reply.is_valid()) {
                open = false;
                continue;
            }
            nb::object sample = s::attr_of(reply, kOk);
            if (!s::is_true(sample))
                continue;
            if (wall_time_s() - start >= seconds)
                break;  // arrived after the time-out
            nb::object payload = s::attr_of(sample, kPayload);
            if (payload.is_none())
                return nb::none();
            nb::object raw = s::attr_of(payload, kToBytes)();
            if (nb::len(raw) == 0)
                return nb::none();
            nb::object decoder = s::attr_of(self, kResponseDeserializer);
            nb::object response = decoder.is_none() ? raw : decode(decoder, raw);
            if (PyDict_Check(response.ptr())) {
                nb::str key("error");
                if (s::contains(response, key)) {
                    kLog.error("call", "Service error from '" + text_of(s::attr_of(self, kServiceName)) +
                                       "': " + text_of(response[key]));
                    return nb::none();
                }
            }
            return response;
        }
        kLog.warning("call", "No response from service '" + text_of(s::attr_of(self, kServiceName)) +
                             "' within " + text_of(limit) + "s");
        return nb::none();
    } catch (...) {
        if (!s::current_is_ordinary())
            throw;
        if (s::exiting())
            return nb::none();  // a query that the exit cancelled
        std::string error = s::current_error_text();
        kLog.error("call", "Failed to call service '" + text_of(self.attr("service_name")) + "': " + error);
        return nb::none();
    }
}

void client_call_async(nb::handle self, nb::handle request, nb::handle callback) {
    raise_if_inherited(self, kInheritedClient, "service_name");
    if (s::exiting())
        return;  // no new thread, no call: the exit has closed the session
    nb::object client = nb::borrow(self);
    nb::object req = nb::borrow(request);
    nb::object cb = nb::borrow(callback);
    nb::object body = s::function(
        "async_call",
        [client, req, cb]() {
            nb::object response = client.attr("call")(req);
            if (s::is_true(cb))
                s::call_guarded([&] { cb(response); }, kLog.in("async_call"),
                               "Error in async callback for '" + text_of(client.attr("service_name")) + "': ");
        });
    nb::object name = nb::str("ServiceCall-") + self.attr("service_name");
    global("threading").attr("Thread")("target"_a = body, "daemon"_a = true, "name"_a = name)
        .attr("start")();
}

// Whether the service answers one probe; a probe that fails has no answer.
bool probe_answered(nb::handle self) {
    try {
        nb::object replies = self.attr("_session").attr("get")(
            self.attr("service_name"), "timeout"_a = 0.1, "cancellation_token"_a = g_query_token.get());
        nb::object iterator = s::checked(PyObject_GetIter(replies.ptr()));
        nb::object first = nb::steal(PyIter_Next(iterator.ptr()));
        if (!first.is_valid() && PyErr_Occurred())
            throw nb::python_error();
        return first.is_valid();
    } catch (...) {
        if (!s::current_is_ordinary())
            throw;
        return false;
    }
}

bool client_wait_for_service(nb::handle self, nb::handle timeout) {
    raise_if_inherited(self, kInheritedClient, "service_name");
    double seconds = s::as_double(timeout);
    double start = wall_time_s();
    bool answered = false;
    s::poll_without_gil(
        [&] {
            if (!(wall_time_s() - start < seconds) || s::exiting())
                return true;
            answered = probe_answered(self);
            return answered;
        },
        std::chrono::milliseconds(100), s::Signals::Check);
    return answered;
}

nb::dict client_stats(nb::handle self) { return read_stats(self, "call_count", "last_call_time_ns"); }

// --- module ----------------------------------------------------------------

void bind_imports(nb::module_ &m) {
    m.attr("threading") = nb::module_::import_("threading");
    m.attr("time") = nb::module_::import_("time");
    m.attr("Path") = nb::module_::import_("pathlib").attr("Path");
    nb::module_ typing = nb::module_::import_("typing");
    for (const char *name : {"Any", "Callable", "Optional", "Union"})
        m.attr(name) = typing.attr(name);
    nb::module_ zenoh = nb::module_::import_("zenoh");
    m.attr("zenoh") = zenoh;
    m.attr("logger") = nb::module_::import_("loguru").attr("logger");
    s::bind_from(m, "tolvar.core.session", {"get_session", "get_session_manager"});
    s::bind_from(m, "tolvar.core.config", {"ZenohConfig"});
    s::bind_from(m, "tolvar.core.constants", {"UNSET"});
    s::bind_from(m, "tolvar.serialization", {"serialize_auto", "deserialize_auto"});
    if (!g_zenoh_error.ptr)
        g_zenoh_error.set(zenoh.attr("ZError"));
    if (!g_query_token.ptr) {
        g_query_token.set(zenoh.attr("CancellationToken")());
        s::wake_at_exit([] {
            if (!s::forked_from_zenoh())  // the token belongs to the parent's runtime
                g_query_token.get().attr("cancel")();
        });
    }
}

void define_service_class(nb::module_ &m) {
    nb::handle unset = core::unset();
    nb::dict ns;
    ns["__doc__"] = "Answers requests under one service name through a Zenoh queryable.";
    ns["__init__"] = s::method("__init__", &service_init, "service_name"_a.none(), "handler"_a.none(),
                               "session"_a.none() = nb::none(), "request_deserializer"_a.none() = unset,
                               "response_serializer"_a.none() = unset, "config"_a.none() = nb::none());
    add_field_property(ns, "session", "_session", "The Zenoh session in use.");
    add_field_property(ns, "queryable", "_queryable", "The declared Zenoh queryable.");
    ns["_on_query"] =
        nb::cpp_function(&service_on_query, nb::name("_on_query"), nb::is_method(), "query"_a.none());
    ns["get_stats"] = s::method("get_stats", &service_stats);
    ns["shutdown"] = s::method("shutdown", &service_shutdown,
                               "Unregisters (standalone) and undeclares; safe to call again.");
    add_lifecycle_methods(ns, [](nb::handle self) { delete_attributes(self, {"_queryable", "_session"}); });
    s::make_class(m, "Service", ns);
}

void define_client_class(nb::module_ &m) {
    nb::handle unset = core::unset();
    nb::dict ns;
    ns["__doc__"] = "Calls the service of one name: a Zenoh get per call, first successful reply wins.";
    ns["__init__"] = s::method("__init__", &client_init, "service_name"_a.none(), "session"_a.none() = nb::none(),
                               "request_serializer"_a.none() = unset, "response_deserializer"_a.none() = unset,
                               "timeout"_a.none() = 5.0, "config"_a.none() = nb::none());
    add_field_property(ns, "session", "_session", "The Zenoh session in use.");
    ns["call"] = s::method("call", &client_call, "request"_a.none() = nb::none(), "timeout"_a.none() = nb::none(),
                           "The decoded response, or None on a time-out, an empty or error reply, or "
                           "a failure (logged).");
    ns["call_async"] = s::method("call_async", &client_call_async, "request"_a.none() = nb::none(),
                                 "callback"_a.none() = nb::none(),
                                 "Calls on a new daemon thread and hands the result to `callback`.");
    ns["wait_for_service"] = s::method("wait_for_service", &client_wait_for_service, "timeout"_a.none() = 5.0,
                                       "True as soon as the service answers a probe.");
    ns["get_stats"] = s::method("get_stats", &client_stats);
    s::make_class(m, "ServiceClient", ns);
}

}  // namespace

void define_service(nb::module_ &m) {
    g_module.set(m);
    bind_imports(m);
    define_service_class(m);
    define_client_class(m);
}

}  // namespace tolvar::api

