/*
 * Builds the extension's dotted modules on demand from a table installed once. require loads a
 * module's parent first, registers the new module in sys.modules, runs its body and only then
 * binds it on the parent. require_all loads the whole table in order. bind_from and Exports copy
 * names out of required modules and fill __all__. forget_partial_modules drops every tolvar entry
 * so that a failed import can run again.
 */
#include "support/module_tree.hpp"

#include "support/guard.hpp"

#include <cstring>
#include <string>

namespace tolvar::support {
namespace {

const ModuleSpec *g_specs = nullptr;
std::size_t g_count = 0;

const ModuleSpec *find_entry(const char *name) {
    for (std::size_t i = 0; i < g_count; ++i)
        if (std::strcmp(g_specs[i].name, name) == 0)
            return &g_specs[i];
    return nullptr;
}

}  // namespace

void set_module_table(const ModuleSpec *specs, std::size_t count) {
    g_specs = specs;
    g_count = count;
}

nb::module_ require(const char *name) {
    nb::dict modules = nb::borrow<nb::dict>(PySys_GetObject("modules"));
    nb::str key(name);
    if (modules.contains(key))
        return nb::borrow<nb::module_>(modules[key]);

    const ModuleSpec *entry = find_entry(name);
    if (!entry)
        throw nb::import_error((std::string("No module named '") + name + "'").c_str());

    // For "tolvar.core.session" the parent is "tolvar.core" and the child is "session".
    std::string dotted(name);
    std::size_t dot = dotted.rfind('.');
    std::string parent_name = dotted.substr(0, dot);
    std::string child_name = dotted.substr(dot + 1);
    nb::module_ parent = require(parent_name.c_str());
    // The parent's body may have required this module already, as the import
    // system allows for: running the body a second time would make a second
    // set of its classes.
    if (modules.contains(key))
        return nb::borrow<nb::module_>(modules[key]);

    nb::module_ m = nb::steal<nb::module_>(PyModule_New(name));
    if (!m.is_valid())
        throw nb::python_error();
    nb::object machinery = nb::module_::import_("importlib.machinery");
    m.attr("__spec__") = machinery.attr("ModuleSpec")(name, nb::none(), "is_package"_a = entry->package);
    m.attr("__package__") = entry->package ? nb::str(name) : nb::str(parent_name.c_str());
    if (entry->package)
        m.attr("__path__") = nb::list();
    if (nb::hasattr(parent, "__file__"))
        m.attr("__file__") = parent.attr("__file__");

    // Registered before the body runs, so a body that requires this module again, directly or
    // through another module, gets this partly built module instead of recursing.
    modules[key] = m;
    try {
        entry->define(m);
    } catch (...) {
        // On failure the entry is removed so that the next require starts over; a failing delete
        // is cleared so the body's exception is the one rethrown.
        pass_forced_unwind();
        if (PyDict_DelItem(modules.ptr(), key.ptr()) != 0)
            PyErr_Clear();
        throw;
    }
    // Bound on the parent only after the body succeeds, so a failed module never shows up as the
    // parent's attribute.
    parent.attr(child_name.c_str()) = m;
    return m;
}

void require_all() {
    for (std::size_t i = 0; i < g_count; ++i)
        require(g_specs[i].name);
}

void bind_from(nb::module_ &m, const char *from, std::initializer_list<const char *> names) {
    nb::module_ source = require(from);
    for (const char *n : names)
        m.attr(n) = source.attr(n);
}

// The list object itself becomes __all__, so later appends show up there without binding it again.
Exports::Exports(nb::module_ &m) : m_(m) { m_.attr("__all__") = all_; }

Exports &Exports::from(const char *module, std::initializer_list<const char *> names) {
    bind_from(m_, module, names);
    for (const char *n : names)
        all_.append(nb::str(n));
    return *this;
}

Exports &Exports::value(const char *name, nb::handle object) {
    m_.attr(name) = object;
    all_.append(nb::str(name));
    return *this;
}

void forget_partial_modules() noexcept {
    // The pending exception is set aside and restored at the end, so this cleanup can call the C
    // API and still leave the caller's error in place.
    PyObject *exc = PyErr_GetRaisedException();
    PyObject *modules = PySys_GetObject("modules");
    if (modules && PyDict_Check(modules)) {
        // Iterates over a copy of the keys, because entries are deleted from the dictionary during
        // the loop.
        PyObject *keys = PyDict_Keys(modules);
        if (keys) {
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(keys); ++i) {
                PyObject *k = PyList_GET_ITEM(keys, i);
                if (!PyUnicode_Check(k))
                    continue;
                const char *s = PyUnicode_AsUTF8(k);
                if (!s) {
                    PyErr_Clear();
                    continue;
                }
                if (std::strcmp(s, "tolvar") == 0 || std::strncmp(s, "tolvar.", 7) == 0)
                    if (PyDict_DelItem(modules, k) != 0)
                        PyErr_Clear();
            }
            Py_DECREF(keys);
        } else {
            PyErr_Clear();
        }
    }
    PyErr_SetRaisedException(exc);
}

}  // namespace tolvar::support
