// tolvar.core.env_vars: the environment variables the library consults.
//
// Names: TOLVAR_ZENOH_CONFIG, ZENOH_CONFIG, ZENOH_MODE, ZENOH_ROUTER,
// LOGURU_LEVEL (each the variable's name as text), DEFAULTS, ZenohMode,
// LogLevel, get_env_var, get_default_zenoh_config_path, get_zenoh_mode,
// get_zenoh_router, get_log_level.
//
// DEFAULTS     dict, variable name to default value: ZENOH_MODE "peer",
//              ZENOH_ROUTER "tcp/localhost:7447", LOGURU_LEVEL "INFO"; read
//              by get_env_var at each call, so user changes take effect.
// ZenohMode    class of names: PEER "peer", CLIENT "client", ROUTER "router".
// LogLevel     class of names: TRACE, DEBUG, INFO, WARNING, ERROR, CRITICAL.
//
// Every getter reads os.environ at the moment of the call.
//   get_env_var(var_name, default=None)
//       The variable's value; else `default`, or when `default` is None the
//       variable's entry in DEFAULTS (None without one).
//   get_default_zenoh_config_path()
//       TOLVAR_ZENOH_CONFIG when set and not empty, else ZENOH_CONFIG (even
//       empty), else None.
//   get_zenoh_mode()     ZENOH_MODE, by default "peer".
//   get_zenoh_router()   ZENOH_ROUTER, by default DEFAULTS' entry.
//   get_log_level()      LOGURU_LEVEL, by default "INFO"; the library never
//                        applies it.
#pragma once

#include "support/python.hpp"

namespace tolvar::core {

// tolvar.core.env_vars: the environment variables the library consults.
void define_env_vars(nb::module_ &m);

// The getters, for C++ callers (the session manager). Each reads the
// environment at the moment of the call.
nb::object get_env_var(nb::handle var_name, nb::handle default_value);
nb::object get_default_zenoh_config_path();
nb::object get_zenoh_mode();
nb::object get_zenoh_router();

inline constexpr const char *kDefaultRouter = "tcp/localhost:7447";

}  // namespace tolvar::core
