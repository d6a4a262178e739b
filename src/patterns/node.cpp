#include "patterns/node.hpp"

#include "api/common.hpp"
#include "core/constants.hpp"
#include "core/session.hpp"
#include "support/binding.hpp"
#include "support/capi.hpp"
#include "support/gil.hpp"
#include "support/guard.hpp"
#include "support/log.hpp"
#include "support/lookup.hpp"
#include "support/module_tree.hpp"
#include "support/record.hpp"
#include "support/text.hpp"

#include <mutex>
#include <unordered_set>

namespace tolvar::patterns {
namespace {

namespace s = tolvar::support;

constexpr const char *kModule = "tolvar.patterns.node";
constexpr s::Logger kLog(kModule);

// time.sleep and the 0.1 s step, kept for the life of the process.
s::ProcessLifetimeRef g_sleep;  // time.sleep
s::ProcessLifetimeRef g_step;   // 0.1

using support::text_of;

std::string node_name(nb::handle self) { return text_of(self.attr("name")); }

// "Node '" + name + "'" + rest, the shape of most of the node's own lines.
std::string node_line(nb::handle self, const char *before, const char *after) {
    return std::string(before) + node_name(self) + after;
}

// --- construction ------------------------------------------------------------

void node_init(nb::handle self, nb::handle name, nb::handle config, nb::handle namespace_) {
    self.attr("name") = name;
    self.attr("namespace") = namespace_;
    self.attr("config") = config;
    self.attr("publishers") = nb::dict();
    self.attr("subscribers") = nb::dict();
    self.attr("services") = nb::dict();
    self.attr("service_clients") = nb::dict();
    self.attr("_running") = false;
    self.attr("_spin_thread") = nb::none();
    self.attr("_session_manager") = s::module_attr(kModule, "get_session_manager")();
    self.attr("session") = self.attr("_session_manager").attr("get_session")(config);
    kLog.info("__init__", "Initialized node '" + text_of(name) + "' in namespace '" + text_of(namespace_) + "'");
}

// --- spinning ----------------------------------------------------------------
//
// The three sleeping methods are plain CPython methods rather than nanobind
// functions. A daemon thread that wakes from its sleep while the interpreter
// finalizes is ended by CPython with pthread_exit, whose forced unwinding must
// not meet a catch-all handler (nanobind's call dispatch has one, and
// swallowing the unwind aborts the process). So the frames below these sleeps
// hold no C++ handlers and no objects with destructors; logging, which may
// throw, runs in helpers that never enclose a sleep.

// Logs `make_text()` at info level as a record of `spin`; on failure sets the
// Python error and returns -1.
template <class MakeText>
int log_info_or_error(MakeText &&make_text) {
    try {
        kLog.info("spin", make_text());
        return 0;
    } catch (...) {
        s::set_error_from_current();
        return -1;
    }
}

// Sleeps 0.1 s steps while `self._running` is true; -1 with the error set when
// an attribute read, a signal handler or a sleep raises (KeyboardInterrupt
// among others). A signal that arrives between two sleeps does not cut the next
// one short, so its handler is run here, as the interpreter's loop would.
int sleep_while_running(PyObject *self) {
    for (;;) {
        if (PyErr_CheckSignals() < 0)
            return -1;
        PyObject *flag = PyObject_GetAttrString(self, "_running");
        if (!flag)
            return -1;
        int running = PyObject_IsTrue(flag);
        Py_DECREF(flag);
        if (running <= 0)
            return running;
        PyObject *r = PyObject_CallOneArg(g_sleep.ptr, g_step.ptr);
        if (!r)
            return -1;
        Py_DECREF(r);
    }
}

PyObject *node_spin(PyObject *self, PyObject *) {
    if (PyObject_SetAttrString(self, "_running", Py_True) < 0)
        return nullptr;
    if (log_info_or_error([&] { return node_line(self, "Node '", "' spinning..."); }) < 0)
        return nullptr;

    PyObject *pending = nullptr;
    if (sleep_while_running(self) < 0) {
        pending = PyErr_GetRaisedException();
        if (PyErr_GivenExceptionMatches(pending, PyExc_KeyboardInterrupt)) {
            Py_CLEAR(pending);
            if (log_info_or_error([&] { return node_line(self, "Node '", "' interrupted"); }) < 0)
                pending = PyErr_GetRaisedException();
        }
    }

    PyObject *r = PyObject_CallMethod(self, "shutdown", nullptr);
    if (!r) {
        if (pending) {
            PyObject *raised = PyErr_GetRaisedException();
            PyException_SetContext(raised, pending);
            PyErr_SetRaisedException(raised);
        }
        return nullptr;
    }
    Py_DECREF(r);
    if (pending) {
        PyErr_SetRaisedException(pending);
        return nullptr;
    }
    Py_RETURN_NONE;
}

PyObject *node_spin_once(PyObject *self, PyObject *args, PyObject *kwargs) {
    static const char *keywords[] = {"timeout", nullptr};
    PyObject *timeout = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|O:spin_once", const_cast<char **>(keywords), &timeout))
        return nullptr;
    PyObject *zero = nullptr;
    if (!timeout) {
        zero = PyFloat_FromDouble(0.0);
        if (!zero)
            return nullptr;
        timeout = zero;
    }
    PyObject *r = PyObject_CallOneArg(g_sleep.ptr, timeout);
    Py_XDECREF(zero);
    return r;
}

PyObject *node_spin_background(PyObject *self, PyObject *) {
    if (sleep_while_running(self) < 0)
        return nullptr;
    Py_RETURN_NONE;
}

PyMethodDef kSpinMethods[] = {
    {"spin", node_spin, METH_NOARGS,
     "spin($self, /)\n--\n\nWaits in 0.1 s steps on this thread until the node is stopped or "
     "interrupted, then shuts the node down. KeyboardInterrupt is logged and ends the wait "
     "normally; any other exception propagates after the shutdown."},
    {"spin_once", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(node_spin_once)),
     METH_VARARGS | METH_KEYWORDS,
     "spin_once($self, /, timeout=0.0)\n--\n\nSleeps `timeout` seconds. Callbacks run on the "
     "transport's threads, so nothing needs spinning."},
    {"_spin_background", node_spin_background, METH_NOARGS,
     "_spin_background($self, /)\n--\n\nBody of the background spin thread: waits while the "
     "node runs."},
    {nullptr, nullptr, 0, nullptr},
};

void spin_in_background(nb::handle self) {
    nb::object thread = self.attr("_spin_thread");
    if (!thread.is_none() && s::is_true(thread.attr("is_alive")())) {
        kLog.warning("spin_in_background", node_line(self, "Node '", "' already spinning in background"));
        return;
    }
    self.attr("_running") = true;
    nb::object threading = nb::module_::import_("threading");
    nb::object spin_thread = threading.attr("Thread")(
        "target"_a = self.attr("_spin_background"), "name"_a = "Node-" + node_name(self) + "-spin",
        "daemon"_a = true);
    self.attr("_spin_thread") = spin_thread;
    spin_thread.attr("start")();
    kLog.info("spin_in_background", node_line(self, "Node '", "' spinning in background"));
}

// --- shutdown ----------------------------------------------------------------

// Endpoints that some node shutdown is shutting down right now. Two shutdowns
// of one node may overlap (a stop from another thread while spin() ends with
// its own shutdown); the later one leaves an endpoint that the other is taking
// down to it instead of undeclaring it a second time at once. Sequential
// shutdowns still shut every endpoint down again.
std::mutex g_claims_mutex;
std::unordered_set<PyObject *> g_claims;

class EndpointClaim {
public:
    explicit EndpointClaim(nb::handle endpoint) : endpoint_(endpoint.ptr()) {
        auto lock = s::lock_without_gil(g_claims_mutex);
        owned_ = g_claims.insert(endpoint_).second;
    }
    ~EndpointClaim() {
        if (!owned_)
            return;
        auto lock = s::lock_without_gil(g_claims_mutex);
        g_claims.erase(endpoint_);
    }
    EndpointClaim(const EndpointClaim &) = delete;
    EndpointClaim &operator=(const EndpointClaim &) = delete;
    bool owned() const { return owned_; }

private:
    PyObject *endpoint_;  // kept alive by the caller's snapshot
    bool owned_ = false;
};

// One of the node's dicts of registered endpoints (`publishers`, ...), and
// the session manager's registry that its entries are also in.
struct RegisteredEndpoints {
    const char *dictionary;
    core::Registry registry;
};

constexpr RegisteredEndpoints kPublishers{"publishers", core::Registry::Publishers};
constexpr RegisteredEndpoints kSubscribers{"subscribers", core::Registry::Subscribers};
constexpr RegisteredEndpoints kServices{"services", core::Registry::Services};

void shut_down_endpoints(nb::handle self, nb::handle session_manager, const RegisteredEndpoints &endpoints) {
    const char *kind = core::names_of(endpoints.registry).shown;
    nb::list entries = s::list_of(self.attr(endpoints.dictionary).attr("items")());
    for (nb::handle entry : entries) {
        nb::object name = entry[0];
        nb::object endpoint = entry[1];
        std::string shown = text_of(name);
        s::call_guarded(
            [&] {
                {
                    EndpointClaim claim(endpoint);
                    if (claim.owned())
                        endpoint.attr("shutdown")();
                }
                core::unregister_endpoint(session_manager, endpoints.registry, name);
                kLog.debug("shutdown", std::string("Shutdown ") + kind + shown + "'");
            },
            kLog.in("shutdown"), std::string("Error shutting down ") + kind + shown + "': ");
    }
}

void node_shutdown(nb::handle self) {
    kLog.info("shutdown", node_line(self, "Shutting down node '", "'"));
    self.attr("_running") = false;

    nb::object thread = self.attr("_spin_thread");
    if (!thread.is_none() && s::is_true(thread.attr("is_alive")())) {
        // The spin thread cannot wait for itself (a subclass may shut down
        // from inside its spin body).
        nb::object current = nb::module_::import_("threading").attr("current_thread")();
        if (!thread.is(current))
            thread.attr("join")("timeout"_a = 1.0);
    }

    nb::object session_manager = self.attr("_session_manager");
    shut_down_endpoints(self, session_manager, kPublishers);
    shut_down_endpoints(self, session_manager, kSubscribers);
    shut_down_endpoints(self, session_manager, kServices);

    if (nb::hasattr(self, "session")) {
        session_manager.attr("release_session")();
        kLog.info("shutdown", node_line(self, "Released session reference for node '", "'"));
    }
}

// --- endpoint factories ------------------------------------------------------

nb::object resolve_topic(nb::handle self, nb::handle topic) {
    nb::object namespace_ = self.attr("namespace");
    if (!s::is_true(namespace_))
        return nb::borrow(topic);
    if (PyUnicode_CheckExact(namespace_.ptr()) && PyUnicode_CheckExact(topic.ptr())) {
        Py_ssize_t length = PyUnicode_GET_LENGTH(topic.ptr());
        Py_ssize_t start = 0;
        while (start < length && PyUnicode_READ_CHAR(topic.ptr(), start) == '/')
            ++start;
        nb::str stripped = nb::steal<nb::str>(PyUnicode_Substring(topic.ptr(), start, length));
        if (!stripped.is_valid())
            throw nb::python_error();
        nb::str joined = nb::steal<nb::str>(PyUnicode_Concat(namespace_.ptr(), nb::str("/").ptr()));
        if (!joined.is_valid())
            throw nb::python_error();
        nb::object result = nb::steal(PyUnicode_Concat(joined.ptr(), stripped.ptr()));
        if (!result.is_valid())
            throw nb::python_error();
        return result;
    }
    // Other kinds of text: the same as an f-string joining the two.
    nb::object stripped = topic.attr("lstrip")("/");
    return nb::str("{}/{}").attr("format")(namespace_, stripped);
}

struct Factory {
    const char *module;
    const char *cls;
    const char *name_keyword;  // "topic" or "service_name"
    const char *dictionary;
    bool registered;           // in the session manager's `registry`
    core::Registry registry;
    s::LogOrigin origin;       // the node's method
};

constexpr Factory kPublisher{"tolvar.api.publisher", "Publisher", "topic", "publishers", true,
                             core::Registry::Publishers, kLog.in("create_publisher")};
constexpr Factory kRateLimited{"tolvar.api.publisher", "RateLimitedPublisher", "topic", "publishers", true,
                               core::Registry::Publishers, kLog.in("create_rate_limited_publisher")};
constexpr Factory kSubscriber{"tolvar.api.subscriber", "Subscriber", "topic", "subscribers", true,
                              core::Registry::Subscribers, kLog.in("create_subscriber")};
constexpr Factory kService{"tolvar.api.service", "Service", "service_name", "services", true,
                           core::Registry::Services, kLog.in("create_service")};
constexpr Factory kClient{"tolvar.api.service", "ServiceClient", "service_name", "service_clients", false, {},
                          kLog.in("create_service_client")};

// Takes `endpoint`, just made, out of the node's dict and the registry again
// and shuts it down; a failure of any step is dropped for the one in flight.
void forget_created(nb::handle self, const Factory &f, nb::handle name, nb::handle endpoint) {
    try {
        nb::object entries = self.attr(f.dictionary);
        if (entries.attr("get")(name).is(endpoint))
            entries.attr("pop")(name);
        if (f.registered)
            core::unregister_if_same(self.attr("_session_manager"), f.registry, name, endpoint);
        s::call_user(endpoint.attr("shutdown"));
    } catch (...) {
        s::pass_forced_unwind();
    }
}

// The steps every factory takes: resolve the name, construct the endpoint in
// node mode (keywords: the name, the session, then `keywords` in order), store
// it, register it, log `line_before` + name + `line_after`, return it. Should a
// step after the construction fail (the log record's sink may run a signal's
// handler, which raises KeyboardInterrupt), the endpoint is forgotten and shut
// down before the exception goes on: the caller never received it.
nb::object create(nb::handle self, const Factory &f, nb::handle given,
                  std::initializer_list<std::pair<const char *, nb::handle>> keywords, const char *line_before,
                  const std::string &line_after = "'") {
    nb::object name = s::call_user(self.attr("_resolve_topic"), given);
    nb::object cls = s::module_attr(f.module, f.cls);
    nb::dict kwargs;
    kwargs[f.name_keyword] = name;
    kwargs["session"] = self.attr("session");
    for (const auto &[key, value] : keywords)
        kwargs[key] = value;
    PyObject *made = PyObject_Call(cls.ptr(), nb::tuple().ptr(), kwargs.ptr());
    if (!made)
        throw nb::python_error();
    nb::object endpoint = nb::steal(made);
    try {
        self.attr(f.dictionary)[name] = endpoint;
        if (f.registered)
            core::register_endpoint(self.attr("_session_manager"), f.registry, name, endpoint);
        s::log(f.origin, s::Level::Debug, line_before + text_of(name) + line_after);
    } catch (...) {
        s::pass_forced_unwind();
        forget_created(self, f, name, endpoint);
        throw;
    }
    return endpoint;
}

nb::object create_publisher(nb::handle self, nb::handle topic, nb::handle serializer, nb::handle qos) {
    return create(self, kPublisher, topic, {{"serializer", serializer}, {"qos", qos}},
                  "Created publisher for topic '");
}

nb::object create_rate_limited_publisher(nb::handle self, nb::handle topic, nb::handle rate,
                                         nb::handle serializer, nb::handle qos, nb::handle burst) {
    return create(self, kRateLimited, topic,
                  {{"rate", rate}, {"serializer", serializer}, {"qos", qos}, {"burst", burst}},
                  "Created rate-limited publisher for topic '", "' at " + text_of(rate) + " Hz");
}

nb::object create_subscriber(nb::handle self, nb::handle topic, nb::handle callback, nb::handle deserializer,
                             nb::handle qos) {
    return create(self, kSubscriber, topic, {{"callback", callback}, {"deserializer", deserializer}, {"qos", qos}},
                  "Created subscriber for topic '");
}

nb::object create_service(nb::handle self, nb::handle service_name, nb::handle handler,
                          nb::handle request_deserializer, nb::handle response_serializer) {
    return create(self, kService, service_name,
                  {{"handler", handler},
                   {"request_deserializer", request_deserializer},
                   {"response_serializer", response_serializer}},
                  "Created service '");
}

nb::object create_service_client(nb::handle self, nb::handle service_name, nb::handle request_serializer,
                                 nb::handle response_deserializer, nb::handle timeout) {
    return create(self, kClient, service_name,
                  {{"request_serializer", request_serializer},
                   {"response_deserializer", response_deserializer},
                   {"timeout", timeout}},
                  "Created service client for '");
}

// --- time and logging ----------------------------------------------------------

// The body of log_debug, log_info, log_warning and log_error, by level.
void node_log(nb::handle self, nb::handle msg, s::Level level) {
    static constexpr s::LogOrigin kOrigins[] = {kLog.in("log_debug"), kLog.in("log_info"), kLog.in("log_warning"),
                                                kLog.in("log_error")};
    s::log(kOrigins[static_cast<int>(level)], level, "[" + node_name(self) + "] " + text_of(msg));
}

}  // namespace

void define_node(nb::module_ &m) {
    s::require("tolvar.core.config");
    s::require("tolvar.core.session");
    nb::module_ constants = s::require("tolvar.core.constants");

    // The module's own namespace carries what it works with, so that a
    // replaced get_session_manager takes effect at the next construction.
    nb::module_ time = nb::module_::import_("time");
    m.attr("time") = time;
    m.attr("threading") = nb::module_::import_("threading");
    m.attr("logger") = nb::module_::import_("loguru").attr("logger");
    m.attr("ZenohConfig") = s::module_attr("tolvar.core.config", "ZenohConfig");
    m.attr("get_session_manager") = s::module_attr("tolvar.core.session", "get_session_manager");
    m.attr("UNSET") = constants.attr("UNSET");

    if (!g_sleep.ptr) {
        g_sleep.set(time.attr("sleep"));
        g_step.set(nb::float_(0.1));
    }
    nb::handle unset = core::unset();

    nb::dict ns;
    ns["__doc__"] =
        "A component of a robot program: endpoints created under a name and a namespace on the "
        "shared session, a spin loop, and one shutdown for everything.";
    ns["__init__"] = s::method("__init__", &node_init, "name"_a.none() = "tolvar_node", "config"_a.none() = nb::none(),
                               "namespace"_a.none() = "");
    ns["_resolve_topic"] = s::method("_resolve_topic", &resolve_topic, "topic"_a.none(),
                                     "`topic` placed in the node's namespace.");
    ns["create_publisher"] = s::method("create_publisher", &create_publisher, "topic"_a.none(),
                                       "serializer"_a.none() = unset, "qos"_a.none() = nb::none());
    ns["create_rate_limited_publisher"] =
        s::method("create_rate_limited_publisher", &create_rate_limited_publisher, "topic"_a.none(), "rate"_a.none(),
                  "serializer"_a.none() = unset, "qos"_a.none() = nb::none(), "burst"_a.none() = 1);
    ns["create_subscriber"] = s::method("create_subscriber", &create_subscriber, "topic"_a.none(), "callback"_a.none(),
                                        "deserializer"_a.none() = unset, "qos"_a.none() = nb::none());
    ns["create_service"] = s::method("create_service", &create_service, "service_name"_a.none(), "handler"_a.none(),
                                     "request_deserializer"_a.none() = unset, "response_serializer"_a.none() = unset);
    ns["create_service_client"] =
        s::method("create_service_client", &create_service_client, "service_name"_a.none(),
                  "request_serializer"_a.none() = unset, "response_deserializer"_a.none() = unset, "timeout"_a.none() = 5.0);
    ns["spin_in_background"] = s::method("spin_in_background", &spin_in_background,
                                         "Starts the daemon spin thread unless one is alive.");
    ns["shutdown"] = s::method("shutdown", &node_shutdown,
                               "Stops spinning, shuts down and unregisters the node's publishers, "
                               "subscribers and services, and releases its session reference.");
    ns["__enter__"] = s::method("__enter__", [](nb::handle self) { return nb::borrow(self); });
    ns["__exit__"] = s::method(
        "__exit__", [](nb::handle self, nb::handle, nb::handle, nb::handle) { self.attr("shutdown")(); },
        "exc_type"_a.none(), "exc_val"_a.none(), "exc_tb"_a.none());
    ns["get_time"] = s::method(
        "get_time", [](nb::handle) { return static_cast<double>(api::wall_time_ns()) / 1e9; },
        "Wall-clock seconds since the epoch.");
    ns["get_time_ns"] = s::method(
        "get_time_ns", [](nb::handle) { return api::wall_time_ns(); },
        "Wall-clock nanoseconds since the epoch.");
    ns["log_info"] = s::method(
        "log_info", [](nb::handle self, nb::handle msg) { node_log(self, msg, s::Level::Info); }, "msg"_a.none());
    ns["log_warning"] = s::method(
        "log_warning", [](nb::handle self, nb::handle msg) { node_log(self, msg, s::Level::Warning); }, "msg"_a.none());
    ns["log_error"] = s::method(
        "log_error", [](nb::handle self, nb::handle msg) { node_log(self, msg, s::Level::Error); }, "msg"_a.none());
    ns["log_debug"] = s::method(
        "log_debug", [](nb::handle self, nb::handle msg) { node_log(self, msg, s::Level::Debug); }, "msg"_a.none());
    nb::object cls = s::make_class(m, "Node", ns);

    for (PyMethodDef *def = kSpinMethods; def->ml_name; ++def)
        cls.attr(def->ml_name) = s::c_method(cls, def);
}

}  // namespace tolvar::patterns
