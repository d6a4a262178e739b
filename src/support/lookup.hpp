// Collaborators that are looked up at the moment of the call, so that a module
// attribute replaced at run time (or by a test) takes effect.
#pragma once

#include "support/python.hpp"

namespace tolvar::support {

// sys.modules[module].<name>, resolved now. Raises AttributeError or
// ModuleNotFoundError like the equivalent Python lookup.
nb::object module_attr(const char *module, const char *name);

// The same with the names as str objects. A module already in sys.modules is
// read from there without the import machinery, so with names interned once
// this costs two dictionary look-ups: fit for per-message paths.
nb::object module_attr(nb::handle module, nb::handle name);

// A global name as a function of the module would see it at this moment: the
// module's namespace, then the builtins; NameError when neither has it.
nb::object module_global(nb::handle module_dict, const char *name);

}  // namespace tolvar::support
