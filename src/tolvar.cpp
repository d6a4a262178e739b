// The extension's entry: the package root `tolvar` and the table of every
// module below it, in load order.
#include "support/guard.hpp"
#include "support/log.hpp"
#include "support/module_tree.hpp"

#include "core/config.hpp"
#include "core/constants.hpp"
#include "core/env_vars.hpp"
#include "core/package.hpp"
#include "core/session.hpp"

namespace {

using tolvar::support::ModuleSpec;

// Adding a module is one line here plus its own src/<package>/<module>.cpp.
const ModuleSpec kModules[] = {
    {"tolvar.core", tolvar::core::define_package, true},
    {"tolvar.core.config", tolvar::core::define_config, false},
    {"tolvar.core.env_vars", tolvar::core::define_env_vars, false},
    {"tolvar.core.session", tolvar::core::define_session, false},
    {"tolvar.core.constants", tolvar::core::define_constants, false},
};

void define_root(nb::module_ &m) {
    namespace s = tolvar::support;
    // Process-lifetime caches (UNSET, classes, the log bridge) are kept on purpose.
    nb::set_leak_warnings(false);
    s::init_logging();
    s::set_module_table(kModules, sizeof(kModules) / sizeof(kModules[0]));
    nb::dict modules = nb::borrow<nb::dict>(PySys_GetObject("modules"));
    modules["tolvar"] = m;
    m.attr("__path__") = nb::list();

    m.attr("__version__") = "0.1.0";
    s::bind_from(m, "tolvar.core",
                 {"ZenohConfig", "SessionManager", "get_session", "get_session_manager",
                  "cleanup_session", "get_active_topics", "get_active_services"});
    s::bind_from(m, "tolvar.core.constants", {"UNSET"});
    m.attr("env_vars") = s::require("tolvar.core.env_vars");

    s::set_all(m, {"ZenohConfig", "SessionManager", "get_session", "get_session_manager",
                   "cleanup_session", "get_active_topics", "get_active_services", "env_vars",
                   "UNSET", "__version__"});
}

}  // namespace

// nanobind's NB_MODULE wraps any failure of the module body in an ImportError;
// importing tolvar must instead let the original failure through unchanged,
// and leave no partly made tolvar module behind.
static int tolvar_exec(PyObject *m) {
    nanobind::detail::internals = NB_CALL(nb_module_init)(NB_DOMAIN_STR, m);
    if (!nanobind::detail::internals)
        return -1;
    try {
        nb::module_ root = nb::borrow<nb::module_>(m);
        define_root(root);
        return 0;
    } catch (...) {
        tolvar::support::set_error_from_current();
    }
    tolvar::support::forget_partial_modules();
    return -1;
}

static PyObject *tolvar_def = nullptr;
extern "C" NB_EXPORT PyObject *PyInit_tolvar(void);
extern "C" PyObject *PyInit_tolvar(void) {
    nanobind::detail::init_singletons();
    if (!nanobind::detail::nb_backend_init("tolvar"))
        return nullptr;
    if (!tolvar_def)
        tolvar_def = NB_CALL(module_new)("tolvar", nullptr, (void *)tolvar_exec, NB_ABI_MINOR_TAG);
    return tolvar_def;
}
