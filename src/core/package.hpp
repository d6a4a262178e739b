// tolvar.core: the configuration record and the shared session.
//
// Exports (its __all__): ZenohConfig (from config), SessionManager,
// get_session, get_session_manager, cleanup_session, get_active_topics,
// get_active_services (from session). Its modules: config, constants,
// env_vars, session.
#pragma once

#include "support/python.hpp"

namespace tolvar::core {

// tolvar.core
void define_package(nb::module_ &m);

}  // namespace tolvar::core
