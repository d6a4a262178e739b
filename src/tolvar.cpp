// The extension's entry: the package root `tolvar` and the table of every
// module below it.
#include "support/exit.hpp"
#include "support/fork.hpp"
#include "support/guard.hpp"
#include "support/log.hpp"
#include "support/module_tree.hpp"
#include "support/signature.hpp"

#include "api/convenience.hpp"
#include "api/package.hpp"
#include "api/publisher.hpp"
#include "api/service.hpp"
#include "api/subscriber.hpp"
#include "core/config.hpp"
#include "core/constants.hpp"
#include "core/env_vars.hpp"
#include "core/package.hpp"
#include "core/session.hpp"
#include "patterns/manager.hpp"
#include "patterns/node.hpp"
#include "patterns/package.hpp"
#include "serialization/base.hpp"
#include "serialization/basic.hpp"
#include "serialization/image/depth.hpp"
#include "serialization/image/package.hpp"
#include "serialization/image/rgb.hpp"
#include "serialization/image/utils.hpp"
#include "serialization/imu.hpp"
#include "serialization/lidar.hpp"
#include "serialization/numpy_serializer.hpp"
#include "serialization/package.hpp"
#include "serialization/protobuf/image_pb2.hpp"
#include "serialization/protobuf/imu_pb2.hpp"
#include "serialization/protobuf/lidar2d_pb2.hpp"
#include "serialization/protobuf/package.hpp"
#include "serialization/protobuf_generic.hpp"
#include "utils/package.hpp"
#include "utils/rate_limiter.hpp"

namespace {

using tolvar::support::ModuleSpec;

// Every module below the root, in the order of the tree. support::require
// looks a module up here by name when it is first needed, so nothing depends
// on this order. Modules load on demand: the root's exports below load the
// packages, each package the modules it exports from, and a body that needs
// another module requires it first, as an import statement would; the root
// then requires any module that nothing reached. Adding a module takes its
// src/<package>/<module>.cpp and .hpp (for a package, package.cpp and
// package.hpp), the header's #include and the module's line here, its stub
// under stubs/tolvar-stubs/ and its row in the README's table of modules;
// tests/test_source_rules.py checks each of them against this table.
const ModuleSpec kModules[] = {
    {"tolvar.core", tolvar::core::define_package, true},
    {"tolvar.core.config", tolvar::core::define_config, false},
    {"tolvar.core.constants", tolvar::core::define_constants, false},
    {"tolvar.core.env_vars", tolvar::core::define_env_vars, false},
    {"tolvar.core.session", tolvar::core::define_session, false},
    {"tolvar.api", tolvar::api::define_package, true},
    {"tolvar.api.publisher", tolvar::api::define_publisher, false},
    {"tolvar.api.subscriber", tolvar::api::define_subscriber, false},
    {"tolvar.api.service", tolvar::api::define_service, false},
    {"tolvar.api.convenience", tolvar::api::define_convenience, false},
    {"tolvar.patterns", tolvar::patterns::define_package, true},
    {"tolvar.patterns.node", tolvar::patterns::define_node, false},
    {"tolvar.patterns.manager", tolvar::patterns::define_manager, false},
    {"tolvar.serialization", tolvar::serialization::define_package, true},
    {"tolvar.serialization.base", tolvar::serialization::define_base, false},
    {"tolvar.serialization.basic", tolvar::serialization::define_basic, false},
    {"tolvar.serialization.numpy_serializer", tolvar::serialization::define_numpy_serializer, false},
    {"tolvar.serialization.imu", tolvar::serialization::define_imu, false},
    {"tolvar.serialization.lidar", tolvar::serialization::define_lidar, false},
    {"tolvar.serialization.protobuf_generic", tolvar::serialization::define_protobuf_generic, false},
    {"tolvar.serialization.image", tolvar::serialization::image::define_package, true},
    {"tolvar.serialization.image.depth", tolvar::serialization::image::define_depth, false},
    {"tolvar.serialization.image.rgb", tolvar::serialization::image::define_rgb, false},
    {"tolvar.serialization.image.utils", tolvar::serialization::image::define_utils, false},
    {"tolvar.serialization.protobuf", tolvar::serialization::protobuf::define_package, true},
    {"tolvar.serialization.protobuf.image_pb2", tolvar::serialization::protobuf::define_image_pb2, false},
    {"tolvar.serialization.protobuf.imu_pb2", tolvar::serialization::protobuf::define_imu_pb2, false},
    {"tolvar.serialization.protobuf.lidar2d_pb2", tolvar::serialization::protobuf::define_lidar2d_pb2, false},
    {"tolvar.utils", tolvar::utils::define_package, true},
    {"tolvar.utils.rate_limiter", tolvar::utils::define_rate_limiter, false},
};

void define_root(nb::module_ &m) {
    namespace s = tolvar::support;
    // Process-lifetime caches (UNSET, classes, the log bridge) are kept on purpose.
    nb::set_leak_warnings(false);
    s::init_logging();
    s::install_signatures();
    // Registered before the session manager's clean-up, so that it runs after it.
    s::install_exit_guard();
    s::install_fork_hook();
    s::set_module_table(kModules, sizeof(kModules) / sizeof(kModules[0]));
    nb::dict modules = nb::borrow<nb::dict>(PySys_GetObject("modules"));
    modules["tolvar"] = m;
    m.attr("__path__") = nb::list();

    s::Exports(m)
        .from("tolvar.core", {"ZenohConfig", "SessionManager", "get_session", "get_session_manager",
                              "cleanup_session", "get_active_topics", "get_active_services", "env_vars"})
        .from("tolvar.core.constants", {"UNSET"})
        .from("tolvar.api", {"Publisher", "Subscriber", "Service", "ServiceClient",
                             "RateLimitedPublisher", "BufferedSubscriber", "publish", "subscribe",
                             "call_service", "serve", "get_latest", "wait_for_message"})
        .from("tolvar.patterns", {"Node", "PublisherManager", "SubscriberManager", "ServiceManager",
                                  "CommunicationManager", "TopicConfig", "ServiceConfig"})
        .from("tolvar.serialization",
              {"serialize_auto", "deserialize_auto", "serialize_numpy", "deserialize_numpy",
               "serialize_image", "deserialize_image", "serialize_depth", "deserialize_depth",
               "serialize_protobuf", "deserialize_protobuf"})
        .from("tolvar.utils", {"RateLimiter"})
        .value("__version__", nb::str("0.1.0"));
    s::require_all();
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
