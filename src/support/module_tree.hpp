// The module tree of the one extension: every dotted module is created from
// C++, registered in sys.modules and bound on its parent, the way the import
// system does it for Python modules.
#pragma once

#include "support/python.hpp"

#include <cstddef>
#include <initializer_list>

namespace tolvar::support {

using DefineFn = void (*)(nb::module_ &);

struct ModuleSpec {
    const char *name;  // dotted name, "tolvar.core.session"
    DefineFn define;   // runs the module's body
    bool package;      // packages get an empty __path__
};

// The table of every module below the root; installed once by the root.
void set_module_table(const ModuleSpec *specs, std::size_t count);

// Loads `name` if it is not loaded yet and returns it: creates the module,
// puts it in sys.modules, runs its body, then binds it on its parent. A body
// that needs another module requires it first, as an import statement would.
nb::module_ require(const char *name);

// Requires every module of the table that has not loaded yet, in the table's
// order, so that each one is importable by its dotted name.
void require_all();

// Binds each name of `names`, taken from module `from`, in `m`.
void bind_from(nb::module_ &m, const char *from, std::initializer_list<const char *> names);

// The export list of a module, made from the names it exports: each name is
// written once, and `__all__` lists the names in the order of the calls.
class Exports {
public:
    // Gives `m` a new, empty `__all__`.
    explicit Exports(nb::module_ &m);

    // Binds each of `names`, taken from module `module`, in `m`, and lists it.
    Exports &from(const char *module, std::initializer_list<const char *> names);

    // Binds `object` as `m.<name>` and lists it.
    Exports &value(const char *name, nb::handle object);

private:
    nb::module_ &m_;
    nb::list all_;
};

// Removes "tolvar" and every "tolvar.*" entry from sys.modules, so that a
// failed import starts over next time.
void forget_partial_modules() noexcept;

}  // namespace tolvar::support
