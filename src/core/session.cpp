/*
 * Keeps one SessionManager per process, which opens the shared Zenoh session on first request,
 * counts its users and holds registries of active subscribers, publishers and services.
 * define_session assembles the class from C++ functions. manager_new and manager_init make it a
 * singleton whose first initialisation registers an atexit clean-up and records the instance in
 * g_instances. get_session picks a configuration from the argument, the environment or a preset
 * and opens the session under _session_lock. cleanup shuts down the registered endpoints, then
 * closes the session, and a fork hook gives each child fresh locks, empty registries and no
 * session.
 */
#include "core/session.hpp"

#include "core/config.hpp"
#include "core/env_vars.hpp"
#include "support/binding.hpp"
#include "support/capi.hpp"
#include "support/fork.hpp"
#include "support/gil.hpp"
#include "support/guard.hpp"
#include "support/lock.hpp"
#include "support/log.hpp"
#include "support/module_tree.hpp"
#include "support/record.hpp"
#include "support/text.hpp"

#include <vector>

namespace tolvar::core {
namespace {

namespace s = tolvar::support;

constexpr s::Logger kLog("tolvar.core.session");

s::ProcessLifetimeRef g_module;  // tolvar.core.session
s::ProcessLifetimeRef g_class;   // SessionManager
// Every initialised instance.
std::vector<s::ProcessLifetimeRef> g_instances;

nb::handle manager_class() { return g_class.get(); }

using support::text_of;

// The session lock is a threading.Lock: Zenoh opens the session under it.
using support::LockHold;

// Returns a new threading.Lock on every call; it serves the class lock, each instance's session
// lock, and their replacements after a fork.
nb::object new_lock() { return nb::module_::import_("threading").attr("Lock")(); }

// The registries in the order the clean-up shuts their endpoints down.
constexpr Registry kRegistries[] = {Registry::Subscribers, Registry::Publishers, Registry::Services};

// Reads the instance attribute whose name names_of gives as the registry's field.
nb::object registry_of(nb::handle self, Registry registry) { return self.attr(names_of(registry).field); }

// Each registry is replaced by a new dict rather than cleared, so a snapshot already taken from
// the old dict is not affected.
void empty_registries(nb::handle self) {
    for (Registry registry : kRegistries)
        self.attr(names_of(registry).field) = nb::dict();
}

// --- single instance -------------------------------------------------------

nb::object manager_new(nb::handle cls) {
    nb::handle sm = manager_class();
    // Double-checked: the unlocked test skips the lock once an instance exists, and the repeated
    // test under the class lock ensures that two threads racing here create only one instance.
    if (sm.attr("_instance").is_none()) {
        LockHold guard(sm.attr("_lock"));
        if (sm.attr("_instance").is_none()) {
            // object.__new__ is called directly; Python still runs __init__ after every
            // SessionManager() call, which is why _initialized guards it.
            nb::object instance = nb::module_::import_("builtins").attr("object").attr("__new__")(cls);
            sm.attr("_instance") = instance;
            // Set false so that the manager_init following this first construction does the
            // set-up, while later constructions of the same instance skip it.
            instance.attr("_initialized") = false;
        }
    }
    return sm.attr("_instance");
}

// The process-exit hook of one manager, which keeps it alive: the exit
// begins (daemon threads stop where they come back into tolvar, see
// support/exit.hpp), then the manager's clean-up runs.
nb::object exit_hook(nb::handle self) {
    // The hook's closure holds a strong reference, so the manager stays alive at least until the
    // atexit hook runs.
    nb::object manager = nb::borrow(self);
    return s::function("cleanup_at_exit", [manager]() {
        s::begin_exit();
        manager.attr("cleanup")();
    });
}

void manager_init(nb::handle self) {
    // Repeated SessionManager() calls return the same instance and reach this point again; the
    // flag turns them into no-ops.
    if (support::is_true(self.attr("_initialized")))
        return;
    self.attr("_initialized") = true;
    self.attr("_session") = nb::none();
    self.attr("_config") = nb::none();
    empty_registries(self);
    // The count is bookkeeping only: release_session lowers it, but nothing closes the session
    // when it reaches zero.
    self.attr("_reference_count") = 0;
    self.attr("_session_lock") = new_lock();
    // Registered at each first initialisation, so an instance built again after reset gets its own
    // hook as well.
    nb::module_::import_("atexit").attr("register")(exit_hook(self));
    // Recorded so that forget_parent_sessions can reach every initialised manager in a forked
    // child, including one detached by reset.
    g_instances.emplace_back().set(nb::borrow(self));
    kLog.debug("__init__", "SessionManager initialized");
}

// In a child forked after Zenoh had started: each manager forgets the
// parent's session without closing it (that would reach the parent's
// runtime), keeping it for good, and starts again with no session, count 0,
// empty registries (the parent's endpoints cannot work here) and new locks
// (one the parent's other threads held as it forked stays held here).
void forget_parent_sessions() {
    for (const s::ProcessLifetimeRef &instance : g_instances) {
        nb::handle self = instance.get();
        if (!nb::hasattr(self, "_session"))
            continue;
        s::keep_for_good(self.attr("_session"));
        self.attr("_session") = nb::none();
        self.attr("_reference_count") = 0;
        self.attr("_session_lock") = new_lock();
        empty_registries(self);
    }
    // The class lock is replaced too, because manager_new takes it when it creates an instance.
    manager_class().attr("_lock") = new_lock();
}

// --- the session -----------------------------------------------------------

// Chooses the configuration for a new session: an explicit record, else a
// file (explicit, else named by the environment), else ZENOH_MODE, else the
// peer default.
nb::object choose_config(nb::handle config) {
    nb::handle record_class = zenoh_config_class();
    nb::object chosen = nb::borrow(config);
    nb::object path;
    // config may be None, a path given as str or os.PathLike, or anything else; anything else is
    // used as the record as it stands and skips the file check.
    if (config.is_none()) {
        path = get_default_zenoh_config_path();
    } else if (nb::isinstance<nb::str>(config) ||
               nb::isinstance(config, nb::module_::import_("os").attr("PathLike"))) {
        path = nb::str(config);
    }
    // An empty path counts as none: with ZENOH_CONFIG set to "" and no other input, the mode-based
    // defaults below apply.
    if (path.is_valid() && !path.is_none() && nb::len(path) > 0) {
        nb::object file = nb::module_::import_("pathlib").attr("Path")(path);
        if (s::is_true(file.attr("exists")())) {
            kLog.info("get_session", "Loading Zenoh config from file: " + text_of(path));
            chosen = record_class.attr("from_file")(file);
        } else {
            kLog.warning("get_session", "Config file not found: " + text_of(path) + ", using defaults");
            // A missing file drops an explicit path too, so get_session("/missing.yaml") logs a
            // warning and continues with the mode defaults instead of raising.
            chosen = nb::none();
        }
    }
    if (chosen.is_none()) {
        nb::object mode = get_zenoh_mode();
        // get_zenoh_mode cannot show whether ZENOH_MODE was set, because it defaults to "peer";
        // reading again with an empty default makes that distinction.
        nb::object env_mode = get_env_var(nb::str("ZENOH_MODE"), nb::str(""));
        // With ZENOH_MODE=client the result is default_client at ZENOH_ROUTER (or
        // tcp/localhost:7447); ZENOH_MODE=router gives extra_config {"mode": "router"} with no
        // scouting section; with the variable unset, default_peer applies.
        if (nb::len(env_mode) > 0) {
            if (mode.equal(nb::str("client"))) {
                chosen = record_class.attr("default_client")(get_zenoh_router());
            } else {
                nb::dict extra;
                extra["mode"] = mode;
                chosen = record_class("extra_config"_a = extra);
            }
        } else {
            chosen = record_class.attr("default_peer")();
        }
    }
    return chosen;
}

void open_session(nb::handle self, nb::handle config) {
    // Checked first, so a forked child stops here before any configuration is read.
    s::raise_if_forked("No Zenoh session can be opened in a process made by os.fork() after Zenoh had started");
    nb::object chosen = choose_config(config);
    // _config is stored before the open, so it keeps the chosen configuration even when opening
    // fails.
    self.attr("_config") = chosen;
    s::call_guarded(
        [&] {
            nb::object settings = chosen.attr("to_zenoh_config")();
            // Name the file only when it was really read: a missing file is
            // skipped by to_zenoh_config.
            nb::object file = chosen.attr("config_file");
            bool read_file = s::is_true(file) && s::is_true(file.attr("exists")());
            // The settings reach Zenoh as JSON text passed to zenoh.Config.from_json5; a value
            // json.dumps cannot encode fails here and, like any error in this block, is logged and
            // re-raised.
            nb::object text = nb::module_::import_("json").attr("dumps")(settings);
            nb::module_ zenoh = nb::module_::import_("zenoh");
            nb::object zconfig = zenoh.attr("Config").attr("from_json5")(text);
            // Recorded just before zenoh.open, so once any open has been attempted a later fork
            // counts as after Zenoh had started.
            s::note_zenoh_started();
            self.attr("_session") = zenoh.attr("open")(zconfig);
            if (read_file)
                kLog.info("get_session", "Created shared Zenoh session from config file: " + text_of(file));
            else
                kLog.info("get_session", "Created shared Zenoh session in " +
                                         text_of(settings.attr("get")("mode", "peer")) + " mode");
        },
        kLog.in("get_session"), "Failed to create Zenoh session: ", s::kLogAndRaise);
}

nb::object manager_get_session(nb::handle self, nb::handle config) {
    // The exit closes the session: none is opened again, nor handed out.
    if (s::exiting())
        s::raise_exiting();
    // The check and the open both run under _session_lock, so concurrent first callers share one
    // session; once it exists, a later caller's config argument is ignored.
    LockHold guard(self.attr("_session_lock"));
    if (self.attr("_session").is_none())
        open_session(self, config);
    // The count rises only after a successful open; when open_session raises, the count stays
    // unchanged.
    self.attr("_reference_count") = self.attr("_reference_count") + nb::int_(1);
    return self.attr("_session");
}

void manager_release_session(nb::handle self) {
    LockHold guard(self.attr("_session_lock"));
    nb::object count = self.attr("_reference_count");
    // The count never drops below zero, so a release without a matching get_session has no effect.
    if (count > nb::int_(0)) {
        nb::object lowered = count - nb::int_(1);
        self.attr("_reference_count") = lowered;
        kLog.debug("release_session", "Session reference count: " + text_of(lowered));
    }
}

void shut_down_all(nb::handle self, Registry registry) {
    // Iterates over a list copy of the items, because an endpoint's shutdown may remove its own
    // entry from this dict during the loop.
    nb::list snapshot = s::list_of(registry_of(self, registry).attr("items")());
    for (nb::handle item : snapshot) {
        nb::object name = item[0];
        nb::object endpoint = item[1];
        // Each failure is logged and the loop goes on, so one failing endpoint keeps neither the
        // others nor the session from shutting down.
        s::call_guarded([&] { endpoint.attr("shutdown")(); }, kLog.in("cleanup"),
                       std::string("Error shutting down ") + names_of(registry).shown + text_of(name) + "': ");
    }
}

void manager_cleanup(nb::handle self) {
    if (s::exit_begun())
        return;  // the exit's own clean-up does it
    kLog.info("cleanup", "Cleaning up SessionManager resources");
    // Endpoints are shut down before the session lock is taken, in kRegistries order: subscribers,
    // then publishers, then services.
    for (Registry registry : kRegistries)
        shut_down_all(self, registry);

    LockHold guard(self.attr("_session_lock"));
    nb::object session = self.attr("_session");
    if (session.is_none())
        return;
    // Reset runs on every way out of this function past this point, including the early return and
    // a failed close. It sets _session to None and the count to 0 while keeping any exception in
    // flight, and it clears any error raised by its own attribute writes.
    struct Reset {
        nb::handle self;
        ~Reset() {
            PyObject *exc = PyErr_GetRaisedException();
            if (PyObject_SetAttrString(self.ptr(), "_session", Py_None) != 0 ||
                PyObject_SetAttrString(self.ptr(), "_reference_count", nb::int_(0).ptr()) != 0)
                PyErr_Clear();
            PyErr_SetRaisedException(exc);
        }
    } reset{self};
    // A session that is not closed is kept for good: releasing it closes it,
    // waiting as long as close() would.
    if (s::exiting() && s::exit_found_zenoh_held()) {
        // A graceful close would wait for a peer that does not read until
        // Zenoh's own time-out (10 s); Zenoh's exit handler closes the
        // session without that wait once Python has finished.
        s::keep_for_good(session);
        kLog.warning("cleanup", "Zenoh session left to Zenoh's exit handler: a peer is not reading");
        return;
    }
    // Without kLogAndRaise, call_guarded logs the failure and returns false instead of raising, so
    // cleanup lets no close error escape.
    if (!s::call_guarded([&] { session.attr("close")(); }, kLog.in("cleanup"), "Error closing Zenoh session: "))
        s::keep_for_good(session);
}

void manager_reset(nb::handle self) {
    self.attr("cleanup")();
    // The next SessionManager() builds a new instance, while the module's _session_manager and
    // every helper that reads it still refer to this one.
    self.attr("_initialized") = false;
    manager_class().attr("_instance") = nb::none();
}

// --- registries ------------------------------------------------------------

// register_<kind>(name, endpoint) of the registry R.
template <Registry R>
void define_register(nb::dict ns) {
    constexpr const RegistryNames &names = names_of(R);
    ns[names.register_method] = s::method(
        names.register_method,
        [](nb::handle self, nb::handle name, nb::handle endpoint) {
            // Registering a name again replaces the endpoint previously held under it.
            registry_of(self, R)[name] = endpoint;
            kLog.debug(names.register_method, std::string("Registered ") + names.shown + text_of(name) + "'");
        },
        nb::arg(names.name_argument), nb::arg(names.endpoint_argument));
}

// unregister_<kind>(name) of the registry R.
template <Registry R>
void define_unregister(nb::dict ns) {
    constexpr const RegistryNames &names = names_of(R);
    ns[names.unregister_method] = s::method(
        names.unregister_method,
        [](nb::handle self, nb::handle name) { registry_of(self, R).attr("pop")(name, nb::none()); },
        nb::arg(names.name_argument));
}

nb::dict active_topics(nb::handle self) {
    nb::dict result;
    // Each value is a list built from the registry dict, keyed "publishers" and "subscribers".
    for (Registry registry : {Registry::Publishers, Registry::Subscribers})
        result[names_of(registry).key] = s::list_of(registry_of(self, registry));
    return result;
}

nb::list active_services(nb::handle self) { return s::list_of(registry_of(self, Registry::Services)); }

nb::dict manager_stats(nb::handle self) {
    nb::object dict_type = nb::module_::import_("builtins").attr("dict");
    nb::dict result;
    for (Registry registry : {Registry::Publishers, Registry::Subscribers, Registry::Services})
        result[names_of(registry).key] = dict_type(registry_of(self, registry));
    return result;
}

// The module-level helpers look up _session_manager at each call, so replacing that attribute
// redirects all of them.
nb::object module_manager() { return g_module.get().attr("_session_manager"); }

}  // namespace

nb::object get_session_manager() { return module_manager(); }

nb::object get_shared_session(nb::handle config) {
    // Calls the module's Python-level get_session, so a replaced tolvar.core.session.get_session
    // is the one used.
    return g_module.get().attr("get_session")(config);
}

void register_endpoint(nb::handle manager, Registry registry, nb::handle name, nb::handle endpoint) {
    // Dispatches through the manager's Python method, so the debug log line and any override
    // apply.
    manager.attr(names_of(registry).register_method)(name, endpoint);
}

void unregister_endpoint(nb::handle manager, Registry registry, nb::handle name) {
    manager.attr(names_of(registry).unregister_method)(name);
}

void unregister_if_same(nb::handle manager, Registry registry, nb::handle name, nb::handle endpoint) {
    nb::object entries = registry_of(manager, registry);
    // A registry that is not a plain dict goes through its own get and pop methods, which may run
    // Python code between the two steps.
    if (!PyDict_Check(entries.ptr())) {
        nb::object current = entries.attr("get")(name);
        if (current.is(endpoint))
            entries.attr("pop")(name, nb::none());
        return;
    }
    // Look-up and removal with no Python code in between: atomic under the GIL.
    PyObject *current = PyDict_GetItemWithError(entries.ptr(), name.ptr());
    if (!current) {
        if (PyErr_Occurred())
            throw nb::python_error();
        return;
    }
    // The entry is removed only when it is this same object, so a newer endpoint registered under
    // the name stays in place.
    if (current == endpoint.ptr() && PyDict_DelItem(entries.ptr(), name.ptr()) != 0)
        throw nb::python_error();
}

void define_session(nb::module_ &m) {
    // Both modules must be loaded first, because choose_config uses zenoh_config_class and the
    // environment getters.
    s::require("tolvar.core.env_vars");
    s::require("tolvar.core.config");
    g_module.set(m);

    nb::dict ns;
    ns["__doc__"] =
        "Owns the one Zenoh session of the process and the registries of active publishers, "
        "subscribers and services.";
    // The class-level singleton slot, with its own lock that manager_new takes.
    ns["_instance"] = nb::none();
    ns["_lock"] = new_lock();
    ns["__new__"] = s::static_method("__new__", &manager_new, "cls"_a);
    ns["__init__"] = s::method("__init__", &manager_init);
    ns["get_session"] = s::method("get_session", &manager_get_session, "config"_a = nb::none(),
                                  "The shared Zenoh session, opened on the first request; adds one "
                                  "to the reference count.");
    ns["release_session"] = s::method("release_session", &manager_release_session,
                                      "Gives back one reference; never closes the session.");
    ns["cleanup"] = s::method("cleanup", &manager_cleanup,
                              "Shuts down the registered subscribers, publishers and services, then "
                              "closes the session.");
    ns["reset"] = s::method("reset", &manager_reset,
                            "Clean-up, then detaches this instance from the class.");
    define_register<Registry::Subscribers>(ns);
    define_register<Registry::Publishers>(ns);
    define_register<Registry::Services>(ns);
    define_unregister<Registry::Subscribers>(ns);
    define_unregister<Registry::Publishers>(ns);
    define_unregister<Registry::Services>(ns);
    ns["get_active_topics"] = s::method("get_active_topics", &active_topics,
                                        "{\"publishers\": [...], \"subscribers\": [...]}");
    ns["get_active_services"] = s::method("get_active_services", &active_services);
    ns["get_stats"] = s::method("get_stats", &manager_stats,
                                "Copies of the three registries.");
    nb::object cls = s::make_class(m, "SessionManager", ns);
    g_class.set(cls);
    // Runs forget_parent_sessions in the child after each fork.
    s::at_fork_in_child(&forget_parent_sessions);

    // The module's manager is created at import time, so get_session_manager returns an instance
    // from the start.
    m.attr("_session_manager") = cls();

    support::def(m, "get_session", [](nb::handle config) { return module_manager().attr("get_session")(config); },
                 "config"_a = nb::none(), "The shared Zenoh session (see SessionManager.get_session).");
    support::def(m, "get_session_manager", &get_session_manager, "The process-wide SessionManager.");
    support::def(m, "cleanup_session", []() { module_manager().attr("cleanup")(); },
                 "Shuts down the registered endpoints and closes the shared session.");
    support::def(m, "get_active_topics", []() { return module_manager().attr("get_active_topics")(); });
    support::def(m, "get_active_services", []() { return module_manager().attr("get_active_services")(); });
}

}  // namespace tolvar::core
