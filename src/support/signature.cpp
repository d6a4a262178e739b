#include "support/signature.hpp"

#include "support/binding.hpp"
#include "support/guard.hpp"

#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace tolvar::support {
namespace {

std::string_view trim(std::string_view s) {
    while (!s.empty() && s.front() == ' ')
        s.remove_prefix(1);
    while (!s.empty() && s.back() == ' ')
        s.remove_suffix(1);
    return s;
}

// The parameter list of "def name(...) -> type", split at its top-level
// commas. Annotations may hold brackets, commas and quoted C++ type names;
// default values never appear (they are \N references to the defaults tuple).
// Empty when the text is not of that form.
std::vector<std::string_view> parameter_items(std::string_view text) {
    std::vector<std::string_view> items;
    std::size_t open = text.find('(');
    if (open == std::string_view::npos)
        return items;
    int depth = 0;
    bool quoted = false;
    std::size_t start = open + 1;
    for (std::size_t i = start; i < text.size(); ++i) {
        char c = text[i];
        if (quoted) {
            quoted = c != '"';
            continue;
        }
        if (c == '"') {
            quoted = true;
        } else if (c == '(' || c == '[') {
            ++depth;
        } else if (c == ']') {
            --depth;
        } else if (c == ')' && depth > 0) {
            --depth;
        } else if (c == ')' || (c == ',' && depth == 0)) {
            std::string_view item = trim(text.substr(start, i - start));
            if (!item.empty())
                items.push_back(item);
            if (c == ')')
                return items;
            start = i + 1;
        }
    }
    return {};  // unbalanced: not a signature this parser knows
}

// inspect.Signature of one nanobind overload: its rendered text and its
// tuple of default values (None when it has none).
nb::object signature_from(std::string_view text, nb::handle defaults) {
    nb::module_ inspect = nb::module_::import_("inspect");
    nb::object parameter = inspect.attr("Parameter");
    nb::object positional_only = parameter.attr("POSITIONAL_ONLY");
    nb::object positional_or_keyword = parameter.attr("POSITIONAL_OR_KEYWORD");
    nb::object keyword_only = parameter.attr("KEYWORD_ONLY");

    nb::list parameters;
    bool after_star = false;
    for (std::string_view item : parameter_items(text)) {
        if (item == "/") {
            // Everything so far is positional-only.
            nb::list rebuilt;
            for (nb::handle p : parameters)
                rebuilt.append(p.attr("replace")("kind"_a = positional_only));
            parameters = rebuilt;
            continue;
        }
        if (item == "*") {
            after_star = true;
            continue;
        }
        if (item.substr(0, 2) == "**") {
            std::string name(trim(item.substr(2, item.find(':') - 2)));
            parameters.append(parameter(name, parameter.attr("VAR_KEYWORD")));
            continue;
        }
        if (item.front() == '*') {
            std::string name(trim(item.substr(1, item.find(':') - 1)));
            parameters.append(parameter(name, parameter.attr("VAR_POSITIONAL")));
            after_star = true;
            continue;
        }
        std::size_t name_end = item.find_first_of(": =");
        std::string name(item.substr(0, name_end));
        nb::object kind = after_star ? keyword_only : positional_or_keyword;
        std::size_t marker = item.rfind(" = \\");
        if (marker == std::string_view::npos) {
            parameters.append(parameter(name, kind));
            continue;
        }
        std::string_view index = item.substr(marker + 4);
        if (!index.empty() && index.front() == '=')
            index.remove_prefix(1);
        std::size_t position = std::strtoul(std::string(index).c_str(), nullptr, 10);
        if (defaults.is_none() || position >= nb::len(defaults))
            return nb::none();
        parameters.append(parameter(name, kind, "default"_a = defaults[position]));
    }
    return inspect.attr("Signature")(parameters);
}

nb::object signature_of_function(nb::handle function) {
    nb::tuple overloads = nb::borrow<nb::tuple>(function.attr("__nb_signature__"));
    // Overloads have no single signature: inspect then reports none.
    if (nb::len(overloads) != 1)
        return nb::none();
    nb::handle overload = overloads[0];
    nb::str text = nb::borrow<nb::str>(overload[0]);
    return signature_from(text.c_str(), overload[2]);
}

PyObject *function_signature(PyObject *self, void *) {
    try {
        CallScope scope;
        return signature_of_function(self).release().ptr();
    } catch (...) {
        set_error_from_current();
        return nullptr;
    }
}

// A bound method's signature is its function's without the first parameter.
PyObject *bound_method_signature(PyObject *self, void *) {
    try {
        CallScope scope;
        nb::object signature = signature_of_function(nb::handle(self).attr("__func__"));
        if (signature.is_none())
            return signature.release().ptr();
        nb::list parameters(signature.attr("parameters").attr("values")());
        nb::list rest;
        for (std::size_t i = 1; i < parameters.size(); ++i)
            rest.append(parameters[i]);
        return signature.attr("replace")("parameters"_a = rest).release().ptr();
    } catch (...) {
        set_error_from_current();
        return nullptr;
    }
}

PyGetSetDef g_function_getset = {"__signature__", function_signature, nullptr,
                                 "inspect.Signature of this function, from __nb_signature__.", nullptr};
PyGetSetDef g_bound_getset = {"__signature__", bound_method_signature, nullptr,
                              "inspect.Signature of this bound method.", nullptr};

// nanobind's types are immutable to Python code, so the descriptor goes into
// the type's dictionary directly; PyType_Modified drops cached look-ups.
void add_descriptor(PyTypeObject *type, PyGetSetDef *def) {
    if (PyDict_GetItemString(type->tp_dict, def->name))
        return;  // another module of the same nanobind domain did it already
    nb::object descriptor = nb::steal(PyDescr_NewGetSet(type, def));
    if (!descriptor.is_valid() || PyDict_SetItemString(type->tp_dict, def->name, descriptor.ptr()) != 0)
        throw nb::python_error();
    PyType_Modified(type);
}

}  // namespace

void install_signatures() {
    nb::object function = support::function("function", [] {});
    nb::object method = support::method("method", [](nb::handle) {});
    PyTypeObject *method_type = Py_TYPE(method.ptr());
    nb::object bound = nb::steal(method_type->tp_descr_get(method.ptr(), Py_None, (PyObject *) Py_TYPE(Py_None)));
    if (!bound.is_valid())
        throw nb::python_error();
    add_descriptor(Py_TYPE(function.ptr()), &g_function_getset);
    add_descriptor(method_type, &g_function_getset);
    add_descriptor(Py_TYPE(bound.ptr()), &g_bound_getset);
}

}  // namespace tolvar::support
