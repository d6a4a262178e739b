/*
 * Builds Python classes at run time through the standard library: dataclasses.make_dataclass for
 * records, the functional Enum API for text enumerations and type() for plain classes. Each one is
 * bound on its module under its own name. c_method wraps a C method definition as a descriptor of
 * an existing type.
 */
#include "support/record.hpp"

#include "support/capi.hpp"

namespace tolvar::support {

nb::object make_record(nb::module_ &m, const char *name, const std::vector<RecordField> &fields,
                       nb::dict namespace_) {
    nb::module_ dataclasses = nb::module_::import_("dataclasses");
    nb::object field = dataclasses.attr("field");
    nb::list specs;
    for (const RecordField &f : fields) {
        // A field without a type handle is annotated as typing.Any, because the (name, type,
        // field) tuple form needs a type for every field.
        nb::object type = f.type.is_valid() ? f.type : nb::module_::import_("typing").attr("Any");
        nb::object field_info;
        // The factory wins when both are set, because field() accepts only one of the two.
        if (f.default_factory.is_valid())
            field_info = field("default_factory"_a = f.default_factory);
        else if (f.default_value.is_valid())
            field_info = field("default"_a = f.default_value);
        else
            field_info = field();
        specs.append(nb::make_tuple(nb::str(f.name), type, field_info));
    }
    nb::object cls = dataclasses.attr("make_dataclass")(
        name, specs, "namespace"_a = namespace_, "module"_a = m.attr("__name__"));
    m.attr(name) = cls;
    return cls;
}

nb::object make_str_enum(nb::module_ &m, const char *name,
                         std::initializer_list<std::pair<const char *, const char *>> members) {
    nb::list items;
    for (const auto &[key, value] : members)
        items.append(nb::make_tuple(key, value));
    nb::object str_type = nb::module_::import_("builtins").attr("str");
    nb::object cls = nb::module_::import_("enum").attr("Enum")(
        name, items, "module"_a = m.attr("__name__"), "qualname"_a = name, "type"_a = str_type);
    m.attr(name) = cls;
    return cls;
}

nb::object make_class(nb::module_ &m, const char *name, nb::dict namespace_, nb::tuple bases) {
    // Written into the caller's namespace dict before type() runs, so the class names its owning
    // module, whatever Python frame is running at the time.
    namespace_["__module__"] = m.attr("__name__");
    namespace_["__qualname__"] = name;
    nb::object type = nb::module_::import_("builtins").attr("type");
    nb::object cls = type(name, bases, namespace_);
    m.attr(name) = cls;
    return cls;
}

nb::object c_method(nb::handle owner, PyMethodDef *def) {
    return checked(PyDescr_NewMethod(reinterpret_cast<PyTypeObject *>(owner.ptr()), def));
}

}  // namespace tolvar::support
