#include "api/common.hpp"

#include "core/constants.hpp"
#include "support/capi.hpp"
#include "support/gil.hpp"
#include "support/lookup.hpp"
#include "support/record.hpp"
#include "support/text.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace tolvar::api {
namespace {

// Endpoints with a callback declaration (weakref.WeakSet), shut down when the
// interpreter starts to exit and again by the exit guard.
PyObject *g_exit_set = nullptr;
// Callback threads whose declaration has ended (weakref.WeakSet of threads).
PyObject *g_ending_threads = nullptr;
// Callback threads started by declarations that have not reached their end.
std::atomic<int> g_live_declarations{0};

}  // namespace

nb::object resolve_codec(nb::handle argument, nb::handle automatic) {
    return nb::borrow(argument.ptr() == core::unset() ? automatic : argument);
}

nb::object automatic_codec(const char *name) { return support::module_attr("tolvar.serialization", name); }

namespace {

// `value == name` for one of `names`.
bool equals_one_of(nb::handle value, std::initializer_list<const char *> names) {
    for (const char *name : names)
        if (value.equal(nb::str(name)))
            return true;
    return false;
}

}  // namespace

QosOptions map_qos(nb::handle qos, support::LogOrigin origin) {
    nb::module_ zenoh = nb::module_::import_("zenoh");
    nb::object settings = nb::bool_(qos) ? nb::borrow(qos) : nb::object(nb::dict());
    nb::object get = settings.attr("get");

    QosOptions options;
    nb::object reliability = zenoh.attr("Reliability");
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
    options.priority = table.attr("get")(priority_value, priority.attr("DATA"));

    // A misspelt key or value would silently change how messages travel:
    // each one is named once the mapping has succeeded. None asks for the
    // default.
    std::vector<std::string> warnings;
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
    check(priority_value, table.contains(priority_value), "priority", "data");
    for (const std::string &warning : warnings)
        support::log(origin, support::Level::Warning, warning);
    return options;
}

std::int64_t wall_time_ns() noexcept {
    using namespace std::chrono;
    return duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
}

double wall_time_s() noexcept { return static_cast<double>(wall_time_ns()) / 1e9; }

void sleep_without_gil(double seconds) {
    if (!(seconds > 0))
        return;
    support::ReleaseGil release;
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

bool mentions_undeclared(std::string_view text) {
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower.find("undeclared") != std::string::npos;
}

bool attach_session(nb::handle self, nb::handle session, nb::handle config) {
    bool managed = session.is_none();
    nb::object chosen = managed ? core::get_shared_session(config) : nb::borrow(session);
    self.attr("_session") = chosen;
    self.attr("_managed_session") = managed;
    return managed;
}

// zenoh-python refuses to undeclare a declaration that another thread is
// using at that moment (a put in flight: "Already borrowed"). Such a shutdown
// is retried for a while with the GIL released, so that a publisher shut down
// beside a publishing thread does not stay declared.
void undeclare(nb::handle declaration) {
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + std::chrono::seconds(2);
    for (;;) {
        try {
            declaration.attr("undeclare")();
            return;
        } catch (nb::python_error &e) {
            if (clock::now() >= deadline ||
                std::string(nb::str(e.value()).c_str()).find("Already borrowed") == std::string::npos)
                throw;
        }
        support::ReleaseGil release;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
}

void shutdown_endpoint(nb::handle self, core::Registry registry, const char *name_field,
                       const char *declaration_field, support::LogOrigin origin, std::string_view warning_prefix) {
    if (!nb::hasattr(self, "_managed_session"))
        return;
    shutdown_guarded(
        [&] {
            if (support::is_true(self.attr("_managed_session")))
                core::unregister_if_same(core::get_session_manager(), registry, self.attr(name_field), self);
            if (nb::hasattr(self, declaration_field))
                undeclare(self.attr(declaration_field));
        },
        origin, warning_prefix);
}

namespace {

void shut_down_tracked_endpoints(const char *where) {
    nb::list members = support::list_of(g_exit_set);
    for (nb::handle endpoint : members) {
        try {
            endpoint.attr("shutdown")();
        } catch (...) {
            support::report_unraisable(where);
        }
    }
}

// The exit guard's last step: the endpoints declared since the interpreter
// started to exit are shut down too, and the callback threads are waited for.
void finish_callback_threads() {
    shut_down_tracked_endpoints("shutting down an endpoint at exit");
    using clock = std::chrono::steady_clock;
    const auto give_up = clock::now() + std::chrono::seconds(1);
    {
        support::ReleaseGil release;
        while (g_live_declarations.load() > 0 && clock::now() < give_up)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    nb::list threads = support::list_of(g_ending_threads);
    nb::object current = nb::module_::import_("threading").attr("current_thread")();
    for (nb::handle thread : threads) {
        if (thread.is(current))
            continue;
        double left = std::chrono::duration<double>(give_up - clock::now()).count();
        thread.attr("join")(left > 0 ? left : 0.0);
    }
}

void start_exit_tracking() {
    if (g_exit_set)
        return;
    nb::module_ weakref = nb::module_::import_("weakref");
    nb::object endpoints = weakref.attr("WeakSet")();
    nb::object threads = weakref.attr("WeakSet")();
    nb::module_ threading = nb::module_::import_("threading");
    auto hook = nb::cpp_function([] { shut_down_tracked_endpoints("shutting down an endpoint at exit"); });
    try {
        if (nb::hasattr(threading, "_register_atexit"))
            threading.attr("_register_atexit")(hook);
    } catch (nb::python_error &e) {
        // The interpreter is exiting already; the exit guard still comes.
        if (!e.matches(PyExc_RuntimeError))
            throw;
    }
    support::finish_at_exit(&finish_callback_threads);
    g_exit_set = endpoints.release().ptr();
    g_ending_threads = threads.release().ptr();
}

// The drop function of every callback declaration: zenoh-python runs it on
// the callback thread as that thread ends, with the GIL held.
// The thread is added before it is counted out, so that the exit guard, once
// the count is zero, finds every thread still ending.
void callback_thread_ending() {
    try {
        nb::handle(g_ending_threads).attr("add")(nb::module_::import_("threading").attr("current_thread")());
    } catch (nb::python_error &) {
        // Nothing may go back into Zenoh; the guard's wait for the count still
        // covered this thread.
    }
    g_live_declarations.fetch_sub(1);
}

// Whether a declaration that raised had started its callback thread: Zenoh
// reads the key before the callback, and starts the thread as it reads the
// callback, so any failure after a valid key comes with a thread (that ends
// at once, through the drop function).
bool started_callback_thread(nb::handle key) {
    try {
        nb::module_::import_("zenoh").attr("KeyExpr")(key);
        return true;
    } catch (nb::python_error &) {
        return false;
    }
}

}  // namespace

nb::object declare_with_callback(nb::handle endpoint, const char *declare_method, nb::handle key,
                                 const char *callback_attr) {
    static PyObject *drop = nb::cpp_function(&callback_thread_ending, nb::name("callback_thread_ending"))
                                .release()
                                .ptr();
    start_exit_tracking();
    nb::object declare = endpoint.attr("_session").attr(declare_method);
    nb::object handler = nb::module_::import_("zenoh.handlers").attr("Callback")(endpoint.attr(callback_attr),
                                                                                  nb::handle(drop));
    g_live_declarations.fetch_add(1);
    nb::object declaration;
    try {
        declaration = declare(key, handler);
    } catch (nb::python_error &) {
        if (!started_callback_thread(key))
            g_live_declarations.fetch_sub(1);
        throw;
    }
    nb::handle(g_exit_set).attr("add")(endpoint);
    return declaration;
}

void add_lifecycle_methods(nb::dict &ns, void (*release)(nb::handle self)) {
    ns["__del__"] = support::method(
        "__del__",
        [release](nb::handle self) {
            support::call_user(self.attr("shutdown"));
            release(self);
        },
        "Shuts the endpoint down.");
    ns["__enter__"] = support::method("__enter__", [](nb::handle self) { return nb::borrow(self); });
    ns["__exit__"] = support::method(
        "__exit__",
        [](nb::handle self, nb::handle, nb::handle, nb::handle) { support::call_user(self.attr("shutdown")); },
        "exc_type"_a.none(), "exc_val"_a.none(), "exc_tb"_a.none(),
        "Shuts the endpoint down; an exception raised in the block goes on.");
}

void delete_attributes(nb::handle self, std::initializer_list<const char *> names) {
    for (const char *name : names)
        if (PyObject_DelAttrString(self.ptr(), name) != 0)
            PyErr_Clear();
}

void add_field_property(nb::dict &ns, const char *name, const char *field, const char *doc) {
    std::string attribute(field);
    nb::object getter = nb::cpp_function(
        [attribute](nb::handle self) { return self.attr(attribute.c_str()); }, nb::name(name));
    ns[name] = nb::module_::import_("builtins").attr("property")(getter, nb::none(), nb::none(), doc);
}

// --- endpoint lock -----------------------------------------------------------

// Taking and releasing a free lock are single atomic operations; only a
// thread that has to wait touches the mutex and the condition variable.
struct EndpointLock {
    std::atomic<bool> held{false};
    std::atomic<int> waiters{0};
    std::mutex mutex;
    std::condition_variable released;

    bool try_acquire() {
        bool expected = false;
        return held.compare_exchange_strong(expected, true);
    }
    // Waits without the GIL; a negative timeout waits for ever.
    bool acquire_waiting(double timeout) {
        support::ReleaseGil release;
        std::unique_lock<std::mutex> guard(mutex);
        ++waiters;
        auto taken = [&] { return try_acquire(); };
        bool ok = true;
        // Beyond a year the deadline would overflow the clock: wait for ever.
        if (timeout < 0 || timeout > 3.2e7)
            released.wait(guard, taken);
        else
            ok = released.wait_for(guard, std::chrono::duration<double>(timeout), taken);
        --waiters;
        return ok;
    }
    bool release() {
        bool expected = true;
        if (!held.compare_exchange_strong(expected, false))
            return false;
        // A waiter counts itself before it tests the lock, under the mutex,
        // and sleeps atomically with unlocking it: taking the mutex here
        // means the wake-up cannot fall between its test and its sleep.
        if (waiters.load() > 0) {
            std::lock_guard<std::mutex> guard(mutex);
            released.notify_one();
        }
        return true;
    }
};

PyTypeObject *g_lock_type = nullptr;

EndpointLock *native_lock(nb::handle lock) {
    return Py_TYPE(lock.ptr()) == g_lock_type ? nb::inst_ptr<EndpointLock>(lock) : nullptr;
}

void define_endpoint_lock(nb::module_ &m) {
    nb::handle existing = nb::type<EndpointLock>();
    if (existing.is_valid()) {
        m.attr("EndpointLock") = existing;
        g_lock_type = reinterpret_cast<PyTypeObject *>(existing.ptr());
        return;
    }
    nb::class_<EndpointLock> cls(m, "EndpointLock",
                                 "A plain non-reentrant lock, as threading.Lock, that the message paths "
                                 "of an endpoint take without a Python call.");
    cls.def(nb::init<>())
        .def(
            "acquire",
            [](EndpointLock &lock, bool blocking, double timeout) {
                // Arguments are checked first, as threading.Lock does.
                if (!blocking && timeout != -1)
                    throw nb::value_error("can't specify a timeout for a non-blocking call");
                if (timeout < 0 && timeout != -1)
                    throw nb::value_error("timeout value must be a non-negative number");
                if (timeout > static_cast<double>(PY_TIMEOUT_MAX) / 1e6) {
                    PyErr_SetString(PyExc_OverflowError, "timeout value is too large");
                    throw nb::python_error();
                }
                if (lock.try_acquire())
                    return true;
                if (!blocking)
                    return false;
                return lock.acquire_waiting(timeout);
            },
            "blocking"_a = true, "timeout"_a = -1.0)
        .def("release",
             [](EndpointLock &lock) {
                 if (!lock.release())
                     throw std::runtime_error("release unlocked lock");
             })
        .def("locked", [](EndpointLock &lock) { return lock.held.load(); })
        .def("__enter__",
             [](EndpointLock &lock) {
                 if (!lock.try_acquire())
                     lock.acquire_waiting(-1);
                 return true;
             })
        .def("__exit__", [](EndpointLock &lock, nb::handle, nb::handle, nb::handle) { lock.release(); },
             "exc_type"_a.none(), "exc_val"_a.none(), "exc_tb"_a.none());
    g_lock_type = reinterpret_cast<PyTypeObject *>(cls.ptr());
}

nb::object new_endpoint_lock() {
    if (!g_lock_type)
        throw std::runtime_error("endpoint locks are not defined yet");
    return nb::handle(reinterpret_cast<PyObject *>(g_lock_type))();
}

LockHold::LockHold(nb::handle lock) : lock_(nb::borrow(lock)) {
    if (EndpointLock *native = native_lock(lock)) {
        if (!native->try_acquire())
            native->acquire_waiting(-1);
        native_ = native;
        return;
    }
    static PyObject *acquire = support::interned("acquire");
    PyObject *args[1] = {lock_.ptr()};
    PyObject *r = PyObject_VectorcallMethod(acquire, args, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
    if (!r)
        throw nb::python_error();
    Py_DECREF(r);
}

LockHold::~LockHold() {
    if (native_) {
        static_cast<EndpointLock *>(native_)->release();
        return;
    }
    static PyObject *release = support::interned("release");
    PyObject *exc = PyErr_GetRaisedException();
    PyObject *args[1] = {lock_.ptr()};
    PyObject *r = PyObject_VectorcallMethod(release, args, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
    if (r)
        Py_DECREF(r);
    else
        PyErr_Clear();
    PyErr_SetRaisedException(exc);
}

const nb::object &required(const nb::object &field, const char *name) {
    if (!field.is_valid())
        throw nb::attribute_error(name);
    return field;
}

void count_event(nb::handle endpoint, const char *count_attr, const char *time_attr) {
    std::int64_t now = wall_time_ns();
    nb::object lock = endpoint.attr("_lock");
    LockHold guard(lock);
    endpoint.attr(count_attr) = endpoint.attr(count_attr) + nb::int_(1);
    endpoint.attr(time_attr) = nb::int_(now);
}

nb::object super_of(nb::handle cls, nb::handle self) {
    return nb::module_::import_("builtins").attr("super")(cls, self);
}

}  // namespace tolvar::api
