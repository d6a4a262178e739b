#pragma once

#include "support/python.hpp"

namespace tolvar::core {

// tolvar.core.session: the SessionManager, its single instance and the
// module functions over it.
void define_session(nb::module_ &m);

// tolvar.core.session.get_session(config), looked up at call time.
nb::object get_shared_session(nb::handle config);

// tolvar.core.session.get_session_manager(), looked up at call time.
nb::object get_session_manager();

enum class Registry { Publishers, Subscribers, Services };

// Removes the entry under `name` from `manager`'s registry only while it is
// `endpoint` itself, so that an endpoint shutting down never unregisters a
// newer one that took its name. One atomic step under the GIL.
void unregister_if_same(nb::handle manager, Registry registry, nb::handle name, nb::handle endpoint);

}  // namespace tolvar::core
