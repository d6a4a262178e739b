#include "core/package.hpp"

#include "support/module_tree.hpp"

namespace tolvar::core {

void define_package(nb::module_ &m) {
    namespace s = tolvar::support;
    s::bind_from(m, "tolvar.core.config", {"ZenohConfig"});
    s::bind_from(m, "tolvar.core.session",
                 {"SessionManager", "get_session", "get_session_manager", "cleanup_session",
                  "get_active_topics", "get_active_services"});
    s::set_all(m, {"ZenohConfig", "SessionManager", "get_session", "get_session_manager",
                   "cleanup_session", "get_active_topics", "get_active_services"});
}

}  // namespace tolvar::core
