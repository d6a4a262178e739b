/*
 * Builds tolvar.core's exports, re-exporting ZenohConfig from tolvar.core.config and the session
 * manager class and its helpers from tolvar.core.session.
 */
#include "core/package.hpp"

#include "support/module_tree.hpp"

namespace tolvar::core {

void define_package(nb::module_ &m) {
    support::Exports(m)
        .from("tolvar.core.config", {"ZenohConfig"})
        .from("tolvar.core.session", {"SessionManager", "get_session", "get_session_manager",
                                      "cleanup_session", "get_active_topics", "get_active_services"});
}

}  // namespace tolvar::core
