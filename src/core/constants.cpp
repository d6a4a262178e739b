/*
 * Creates the UNSET marker: one falsy instance of _UnsetType whose copy and deepcopy return
 * itself, so identity comparisons against unset() stay valid.
 */
#include "core/constants.hpp"

#include "support/binding.hpp"
#include "support/capi.hpp"
#include "support/module_tree.hpp"

namespace tolvar::core {
namespace {

struct UnsetType {};

support::ProcessLifetimeRef g_unset;

}  // namespace

PyObject *unset() noexcept { return g_unset.ptr; }

void define_constants(nb::module_ &m) {
    // When the module loads again in the same process, the nanobind type already exists and is
    // reused rather than registered twice.
    nb::handle existing = nb::type<UnsetType>();
    nb::object cls;
    if (existing.is_valid()) {
        cls = nb::borrow(existing);
        m.attr("_UnsetType") = cls;
    } else {
        nb::class_<UnsetType> type(m, "_UnsetType", "Type of UNSET, the marker of an argument left out.");
        support::def(type, nb::init<>());
        support::def(type, "__repr__", [](nb::handle) { return "<UNSET>"; });
        support::def(type, "__bool__", [](nb::handle) { return false; });
        support::def(type, "__copy__", [](nb::handle self) { return nb::borrow(self); });
        support::def(type, "__deepcopy__", [](nb::handle self, nb::handle) { return nb::borrow(self); }, "memo"_a);
        cls = type;
    }
    // The instance is created only once; a later load exports the same object, so identity checks
    // against unset() still hold.
    if (!g_unset.ptr)
        g_unset.set(cls());
    support::Exports(m).value("UNSET", g_unset.get());
}

}  // namespace tolvar::core
