/*
 * Supplies the pieces that endpoint classes put into their Python namespaces before the class is
 * made. The finaliser and the context manager both go through self.shutdown(), and the finaliser
 * then calls the kind's own release function. Field properties forward reads to an instance
 * attribute. The helpers also delete attributes without raising when one is absent, check
 * unassigned state fields and call super() on an explicit class.
 */
#include "api/endpoint_class.hpp"

#include "support/binding.hpp"
#include "support/exit.hpp"

namespace tolvar::api {

void add_lifecycle_methods(nb::dict &ns, void (*release)(nb::handle self)) {
    ns["__del__"] = support::method(
        "__del__",
        [release](nb::handle self) {
            // The exit shuts every endpoint down itself; a finaliser run then
            // (on a callback thread, or as the interpreter clears its modules)
            // touches nothing but the object it frees.
            if (support::exiting())
                return;
            // Shutdown runs first, while the endpoint still holds the Zenoh objects; release drops
            // them afterwards.
            support::call_user(self.attr("shutdown"));
            release(self);
        },
        "Shuts the endpoint down.");
    ns["__enter__"] = support::method("__enter__", [](nb::handle self) { return nb::borrow(self); });
    ns["__exit__"] = support::method(
        "__exit__",
        [](nb::handle self, nb::handle, nb::handle, nb::handle) { support::call_user(self.attr("shutdown")); },
        "exc_type"_a.none(), "exc_val"_a.none(), "exc_tb"_a.none(),
        "Shuts the endpoint down; an exception raised in the block goes on.");
}

void delete_attributes(nb::handle self, std::initializer_list<const char *> names) {
    // A missing attribute makes the delete fail; the error is cleared so the remaining names are
    // still tried and nothing is raised.
    for (const char *name : names)
        if (PyObject_DelAttrString(self.ptr(), name) != 0)
            PyErr_Clear();
}

void add_field_property(nb::dict &ns, const char *name, const char *field, const char *doc) {
    // The field name is copied into the getter, so the property owns its own copy of the name
    // rather than the pointer it was given.
    std::string attribute(field);
    ns[name] = support::property(
        name, [attribute](nb::handle self) -> nb::object { return self.attr(attribute.c_str()); }, doc);
}

const nb::object &assigned(const nb::object &field, const char *name) {
    if (!field.is_valid())
        throw nb::attribute_error(name);
    return field;
}

nb::object super_of(nb::handle cls, nb::handle self) {
    return nb::module_::import_("builtins").attr("super")(cls, self);
}

}  // namespace tolvar::api
