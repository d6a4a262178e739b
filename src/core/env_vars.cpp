/*
 * Reads the environment variables the library consults, always through os.environ at the moment of
 * the call, and publishes their names, DEFAULTS and two classes of names. get_env_var resolves a
 * value from the environment first, then the caller's default, then DEFAULTS. It reads DEFAULTS
 * from the module object kept in g_module, so edits to that dict are seen. The other getters fix a
 * name and a default and call get_env_var.
 */
#include "core/env_vars.hpp"

#include "support/binding.hpp"
#include "support/capi.hpp"
#include "support/record.hpp"

namespace tolvar::core {
namespace {

support::ProcessLifetimeRef g_module;  // tolvar.core.env_vars, for its DEFAULTS at call time

// os.environ as the process sees it now. Read through Python rather than
// getenv(): os.environ is what Python code changes, and a lookup under the
// GIL cannot race with another thread's os.environ update.
nb::object environ() { return nb::module_::import_("os").attr("environ"); }

// The variable's value, or an invalid handle when it is absent.
nb::object lookup(const char *name) {
    // An absent variable gives an invalid handle rather than None, which lets callers tell an
    // absent variable from one set to an empty string.
    nb::object env = environ();
    nb::str key(name);
    if (!support::contains(env, key))
        return nb::object();
    return env[key];
}

}  // namespace

nb::object get_env_var(nb::handle var_name, nb::handle default_value) {
    nb::object fallback = nb::borrow(default_value);
    // DEFAULTS is consulted only when the given default is None; an explicit default such as
    // "peer" wins. For example, get_env_var("ZENOH_ROUTER") with the variable unset returns
    // "tcp/localhost:7447".
    if (fallback.is_none() && g_module.ptr) {
        nb::dict defaults = nb::borrow<nb::dict>(g_module.get().attr("DEFAULTS"));
        if (defaults.contains(var_name))
            fallback = defaults[var_name];
    }
    nb::object env = environ();
    if (support::contains(env, var_name))
        return env[var_name];
    return fallback;
}

nb::object get_default_zenoh_config_path() {
    nb::object first = lookup("TOLVAR_ZENOH_CONFIG");
    // An empty TOLVAR_ZENOH_CONFIG falls through to ZENOH_CONFIG, which is returned even when it
    // is empty; choose_config treats an empty path as no path.
    if (first.is_valid() && nb::len(first) > 0)
        return first;
    nb::object second = lookup("ZENOH_CONFIG");
    return second.is_valid() ? second : nb::none();
}

// The explicit "peer" default means DEFAULTS' ZENOH_MODE entry is never consulted here.
nb::object get_zenoh_mode() { return get_env_var(nb::str("ZENOH_MODE"), nb::str("peer")); }

// Passing None makes get_env_var fall back to DEFAULTS' ZENOH_ROUTER entry.
nb::object get_zenoh_router() { return get_env_var(nb::str("ZENOH_ROUTER"), nb::none()); }

void define_env_vars(nb::module_ &m) {
    // Stored before DEFAULTS exists; until DEFAULTS is set, a None default gives None.
    g_module.set(m);
    // Each constant holds the variable's own name, so ZENOH_MODE == "ZENOH_MODE" and it can be
    // passed to get_env_var.
    for (const char *name :
         {"TOLVAR_ZENOH_CONFIG", "ZENOH_CONFIG", "ZENOH_MODE", "ZENOH_ROUTER", "LOGURU_LEVEL"})
        m.attr(name) = name;

    nb::dict defaults;
    defaults["ZENOH_MODE"] = "peer";
    defaults["ZENOH_ROUTER"] = kDefaultRouter;
    defaults["LOGURU_LEVEL"] = "INFO";
    m.attr("DEFAULTS") = defaults;

    nb::dict modes;
    modes["__doc__"] = "Names of the Zenoh session modes.";
    modes["PEER"] = "peer";
    modes["CLIENT"] = "client";
    modes["ROUTER"] = "router";
    support::make_class(m, "ZenohMode", modes);

    nb::dict levels;
    levels["__doc__"] = "Names of the logging levels.";
    for (const char *level : {"TRACE", "DEBUG", "INFO", "WARNING", "ERROR", "CRITICAL"})
        levels[level] = level;
    support::make_class(m, "LogLevel", levels);

    support::def(m, "get_env_var", &get_env_var, "var_name"_a, "default"_a = nb::none(),
                 "The value of environment variable `var_name`, else `default`, else its entry in DEFAULTS.");
    support::def(m, "get_default_zenoh_config_path", &get_default_zenoh_config_path,
                 "The Zenoh configuration file named by TOLVAR_ZENOH_CONFIG, else ZENOH_CONFIG, or None.");
    support::def(m, "get_zenoh_mode", &get_zenoh_mode, "ZENOH_MODE, by default \"peer\".");
    support::def(m, "get_zenoh_router", &get_zenoh_router,
                 "ZENOH_ROUTER, by default the local router.");
    support::def(m, "get_log_level",
                 []() { return get_env_var(nb::str("LOGURU_LEVEL"), nb::str("INFO")); },
                 "LOGURU_LEVEL, by default \"INFO\". The library never applies it.");
}

}  // namespace tolvar::core
