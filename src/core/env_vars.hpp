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
