// Collaborators that are looked up at the moment of the call, so that a module
// attribute replaced at run time (or by a test) takes effect.
#pragma once

#include "support/python.hpp"

namespace tolvar::support {

// sys.modules[module].<name>, resolved now. Raises AttributeError or
// ModuleNotFoundError like the equivalent Python lookup.
nb::object module_attr(const char *module, const char *name);

}  // namespace tolvar::support

namespace tolvar::support {

// A global name as a function of the module would see it at this moment: the
// module's namespace, then the builtins; NameError when neither has it.
nb::object module_global(nb::handle module_dict, const char *name);

}  // namespace tolvar::support
