// The untrusted pickle loader: the allow-list, TOLVAR_PICKLE_ALLOW, and the
// entry points.
#include "serialization/pickle/internal.hpp"
#include "support/exit.hpp"

#include "serialization/bytes.hpp"
#include "support/capi.hpp"
#include "support/text.hpp"

#include <cstdlib>
#include <utility>

namespace tolvar::serialization::pickle_loader {
namespace {

// ------------------------------------------------------------- allow-list
//
// The globals an untrusted pickle may name. Each rebuilds a value of its own
// type from plain parts; none runs code of the sender's choosing, and the
// rebuilders validate every part first (rebuild.cpp).

// Views of literals: their sizes are known, and their characters end in NUL.
// `printed`: the row of prices.hpp of what it makes, which every entry names.
struct Admitted {
    constexpr Admitted(std::string_view module, std::string_view name, Rebuild rebuild, Printed printed)
        : module(module), name(name), rebuild(rebuild), printed(printed) {}
    std::string_view module;
    std::string_view name;
    Rebuild rebuild;
    Printed printed;
};

constexpr Admitted kAdmitted[] = {
    // Builtin values without an opcode of their own. Protocols 0 to 2 write
    // bytes as _codecs.encode(text, "latin1") and b"" as bytes().
    {"builtins", "set", Rebuild::Set, Printed::Set},
    {"builtins", "frozenset", Rebuild::FrozenSet, Printed::FrozenSet},
    {"builtins", "complex", Rebuild::Complex, Printed::Complex},
    {"builtins", "bytes", Rebuild::Bytes, Printed::Bytes},
    {"builtins", "bytearray", Rebuild::ByteArray, Printed::ByteArray},
    {"_codecs", "encode", Rebuild::Encode, Printed::Bytes},
    // NumPy arrays, scalars and dtypes of plain element types: arrays and
    // scalars are priced by their element type once built.
    {"numpy", "dtype", Rebuild::Dtype, Printed::Dtype},
    {"numpy", "ndarray", Rebuild::Ndarray, Printed::Built},
    {"numpy._core.multiarray", "_reconstruct", Rebuild::Reconstruct, Printed::Built},
    {"numpy._core.multiarray", "scalar", Rebuild::Scalar, Printed::Built},
    {"numpy._core.numeric", "_frombuffer", Rebuild::FromBuffer, Printed::Built},
    // The standard library's plain value types.
    {"datetime", "date", Rebuild::Date, Printed::Date},
    {"datetime", "time", Rebuild::Time, Printed::Time},
    {"datetime", "datetime", Rebuild::DateTime, Printed::DateTime},
    {"datetime", "timedelta", Rebuild::TimeDelta, Printed::TimeDelta},
    {"datetime", "timezone", Rebuild::TimeZone, Printed::TimeZone},
    {"decimal", "Decimal", Rebuild::Decimal, Printed::Decimal},
    {"fractions", "Fraction", Rebuild::Fraction, Printed::Fraction},
    {"uuid", "UUID", Rebuild::Uuid, Printed::Uuid},
    {"collections", "OrderedDict", Rebuild::OrderedDict, Printed::OrderedDict},
    {"collections", "deque", Rebuild::Deque, Printed::Deque},
    {"collections", "Counter", Rebuild::Counter, Printed::Counter},
    {"pathlib", "PurePosixPath", Rebuild::Path, Printed::Path},
    {"pathlib", "PureWindowsPath", Rebuild::Path, Printed::Path},
    {"pathlib", "PosixPath", Rebuild::Path, Printed::Path},
    {"pathlib", "WindowsPath", Rebuild::Path, Printed::Path},
    // Protocols 0 and 1 write a UUID as copyreg._reconstructor(UUID, object, None).
    {"copyreg", "_reconstructor", Rebuild::Reconstructor, Printed::Uuid},
    {"builtins", "object", Rebuild::Object, Printed::Built},
};

constexpr int kAdmittedCount = static_cast<int>(sizeof kAdmitted / sizeof kAdmitted[0]);
static_assert(kAdmittedCount < 0xff, "an entry is one byte in the pre-scan's model");

// Other names of the same modules: NumPy 1.x's and Python 3.13's. Python 2's
// names (protocols 0 to 2) are read as pickle reads them, through
// _compat_pickle.
constexpr std::pair<std::string_view, std::string_view> kSpellings[] = {
    {"numpy.core.multiarray", "numpy._core.multiarray"},
    {"numpy.core.numeric", "numpy._core.numeric"},
    {"pathlib._local", "pathlib"},
};

// ------------------------------------------------------------------ state

using support::checked;
using support::ProcessLifetimeRef;

ProcessLifetimeRef g_admitted[kAdmittedCount];
ProcessLifetimeRef g_pickle_loads;         // pickle.loads
ProcessLifetimeRef g_unpickling_error;     // pickle.UnpicklingError
ProcessLifetimeRef g_name_mapping;         // _compat_pickle.NAME_MAPPING
ProcessLifetimeRef g_import_mapping;       // _compat_pickle.IMPORT_MAPPING
ProcessLifetimeRef g_int_max_str_digits;   // sys.get_int_max_str_digits

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}

std::string_view canonical_module(std::string_view module) {
    for (const auto &[alias, canonical] : kSpellings)
        if (module == alias)
            return canonical;
    return module;
}

int find_admitted(std::string_view module, std::string_view name) {
    module = canonical_module(module);
    for (int i = 0; i < kAdmittedCount; ++i)
        if (name == kAdmitted[i].name && module == kAdmitted[i].module)
            return i;
    return -1;
}

nb::str str_of(std::string_view text) {
    return nb::borrow<nb::str>(
        checked(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "surrogatepass")));
}

nb::object item_of(const ProcessLifetimeRef &mapping, nb::handle key) {
    PyObject *found = PyDict_GetItemWithError(mapping.ptr, key.ptr());
    if (!found && PyErr_Occurred())
        throw nb::python_error();
    return nb::borrow(found);
}

// module and name as CPython's unpickler reads them at protocols 0 to 2,
// where Python 2's names are renamed.
std::pair<nb::object, nb::object> python3_names(nb::handle module, nb::handle name) {
    nb::object pair = item_of(g_name_mapping, nb::make_tuple(module, name));
    if (pair.is_valid() && PyTuple_Check(pair.ptr()) && PyTuple_GET_SIZE(pair.ptr()) == 2)
        return {nb::borrow(PyTuple_GET_ITEM(pair.ptr(), 0)), nb::borrow(PyTuple_GET_ITEM(pair.ptr(), 1))};
    nb::object renamed = item_of(g_import_mapping, module);
    return {renamed.is_valid() ? renamed : nb::borrow(module), nb::borrow(name)};
}

}  // namespace

// ------------------------------------------------------------------ policy

Policy::Policy() {
    const char *env = std::getenv("TOLVAR_PICKLE_ALLOW");
    if (!env)
        return;
    setting_ = env;
    std::string_view rest(setting_);
    while (true) {
        const std::size_t comma = rest.find(',');
        const std::string_view entry = trim(rest.substr(0, comma));
        if (entry == "*")
            everything_ = true;
        else if (!entry.empty())
            prefixes_.push_back(entry);
        if (comma == std::string_view::npos)
            break;
        rest.remove_prefix(comma + 1);
    }
}

bool Policy::trusts(std::string_view module) const {
    for (std::string_view e : prefixes_)
        if (module == e || (module.size() > e.size() && module.substr(0, e.size()) == e &&
                            module[e.size()] == '.'))
            return true;
    return false;
}

bool Policy::defines(nb::handle object, std::string &module) const {
    nb::object name;
    if (PyModule_Check(object.ptr())) {
        name = checked(PyModule_GetNameObject(object.ptr()));
    } else {
        name = getattr_optional(object.ptr(), "__module__");
    }
    if (!name.is_valid() || !PyUnicode_Check(name.ptr()))
        return false;
    module = support::text_of(name);
    return everything_ || trusts(module);
}

Admission Policy::judge(std::string_view module, std::string_view name, int proto, int *entry) const {
    if (everything_)
        return Admission::Trusted;
    if (!prefixes_.empty() && trusts(module)) {
        if (proto >= 3)
            return Admission::Trusted;
        if (trusts(support::text_of(python3_names(str_of(module), str_of(name)).first)))
            return Admission::Trusted;
    }
    int found;
    if (proto < 3) {
        auto [m, n] = python3_names(str_of(module), str_of(name));
        found = find_admitted(support::text_of(m), support::text_of(n));
    } else {
        found = find_admitted(module, name);
    }
    if (found < 0)
        return Admission::Refused;
    *entry = found;
    return Admission::Admitted;
}

// ------------------------------------------------------------------ errors

nb::object getattr_optional(PyObject *o, const char *name) {
    PyObject *value = PyObject_GetAttrString(o, name);
    if (!value) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError))
            throw nb::python_error();
        PyErr_Clear();
        return nb::object();
    }
    return nb::steal(value);
}

void unpickling_error(std::string_view text) { support::raise(g_unpickling_error.ptr, text); }

void refuse(std::string_view why) { unpickling_error("refusing " + std::string(why)); }

void refuse_global(std::string_view module, std::string_view name) {
    refuse("to load global '" + std::string(module) + "." + std::string(name) +
           "' from an untrusted pickle (builtin values, NumPy arrays and the standard library's "
           "value types are allowed; list trusted module prefixes in TOLVAR_PICKLE_ALLOW, or set "
           "it to \"*\" to trust every pickle)");
}

// ------------------------------------------------------------------ prices

void IntLimit::ask() {
    nb::object digits = checked(PyObject_CallNoArgs(g_int_max_str_digits.ptr));
    const long limit = PyLong_AsLong(digits.ptr());
    if (limit < 0 && PyErr_Occurred())
        throw nb::python_error();
    printed_ = printed_int_bytes(limit <= 0 ? 0 : static_cast<std::uint64_t>(limit));
    asked_ = true;
}

// ----------------------------------------------------------- admitted objects

PyObject *admitted_object(int entry) {
    ProcessLifetimeRef &slot = g_admitted[entry];
    if (!slot.ptr) {
        nb::object module = nb::module_::import_(kAdmitted[entry].module.data());
        slot.set(module.attr(kAdmitted[entry].name.data()));
    }
    return slot.ptr;
}

Rebuild admitted_rebuild(int entry) { return kAdmitted[entry].rebuild; }

Printed admitted_printed(int entry) { return kAdmitted[entry].printed; }

int admitted_entry_of(PyObject *callable) {
    for (int i = 0; i < kAdmittedCount; ++i)
        if (g_admitted[i].ptr == callable)
            return i;
    return -1;
}

std::pair<nb::object, nb::object> extension_names(const Op &o) {
    // EXT4's code is signed, as CPython reads it.
    const std::int64_t code = o.code == op::EXT4 ? static_cast<std::int32_t>(static_cast<std::uint32_t>(o.num))
                                                 : static_cast<std::int64_t>(o.num);
    if (code <= 0)
        unpickling_error("EXT specifies code <= 0");
    nb::object registry = nb::module_::import_("copyreg").attr("_inverted_registry");
    nb::object pair = nb::borrow(PyDict_GetItemWithError(registry.ptr(), nb::int_(code).ptr()));
    if (!pair.is_valid()) {
        if (PyErr_Occurred())
            throw nb::python_error();
        support::raise(PyExc_ValueError, "unregistered extension code " + std::to_string(code));
    }
    if (!PyTuple_Check(pair.ptr()) || PyTuple_GET_SIZE(pair.ptr()) != 2 ||
        !PyUnicode_Check(PyTuple_GET_ITEM(pair.ptr(), 0)) || !PyUnicode_Check(PyTuple_GET_ITEM(pair.ptr(), 1)))
        unpickling_error("_inverted_registry[" + std::to_string(code) + "] isn't a 2-tuple of strings");
    return {nb::borrow(PyTuple_GET_ITEM(pair.ptr(), 0)), nb::borrow(PyTuple_GET_ITEM(pair.ptr(), 1))};
}

// find_class of pickle.Unpickler, for trusted globals: the object found, and
// each one a dotted name passes through, must be defined by a trusted module
// (a module by its own name, anything else by its __module__). A module's
// namespace also holds what it imports: os.system is numpy.lib._datasource's
// "os.system".
nb::object find_trusted(nb::handle module, nb::handle name, int proto, const Policy &policy) {
    auto [m, n] = proto < 3 ? python3_names(module, name)
                            : std::pair<nb::object, nb::object>(nb::borrow(module), nb::borrow(name));
    if (PySys_Audit("pickle.find_class", "OO", m.ptr(), n.ptr()) < 0)
        throw nb::python_error();
    checked(PyImport_ImportModuleLevelObject(m.ptr(), nullptr, nullptr, nullptr, 0));
    nb::object target = checked(PyImport_GetModule(m.ptr()));
    std::string path = support::text_of(m);
    auto step = [&](nb::handle part) {
        target = target.attr(part);
        path += "." + support::text_of(part);
        std::string defined_by;
        if (!policy.defines(target, defined_by))
            refuse("to load global '" + support::text_of(m) + "." + support::text_of(n) +
                   "' from an untrusted pickle: '" + path + "' is " +
                   (defined_by.empty() ? "defined by no module" : "defined by '" + defined_by + "'") +
                   ", which TOLVAR_PICKLE_ALLOW does not list");
    };
    if (proto < 4) {
        step(n);
        return target;
    }
    // Protocol 4 names nested objects by their dotted qualified name.
    nb::object parts = n.attr("split")(".");
    for (nb::handle part : parts) {
        if (support::text_of(part) == "<locals>")
            support::raise(PyExc_AttributeError, "Can't get local attribute " + support::text_of(nb::repr(n)) +
                                                   " on " + support::text_of(nb::repr(target)));
        step(part);
    }
    return target;
}

// -------------------------------------------------------------------- entry

namespace {

// The pickle in `size` bytes at `data` that hold still for the call; `owner`
// is the bytes object they are the inside of, if there is one.
nb::object load_stable(const char *data, std::size_t size, nb::handle owner) {
    const Policy policy;
    if (policy.trusts_everything())
        return support::call_user(g_pickle_loads.get(),
                                  owner.is_valid() ? nb::borrow(owner) : bytes::bytes_from(data, size));
    const auto *p = reinterpret_cast<const unsigned char *>(data);
    IntLimit ints;
    Model model;
    const bool complete = scan(p, size, policy, ints, model);
    std::vector<CallPrice> prices;
    nb::object value = run_machine(p, size, policy, ints, prices);
    // What the scan did not see was not measured: never handed out.
    if (!complete)
        support::raise(PyExc_SystemError, "a pickle loaded past where its pre-scan stopped");
    // What printing arrays, scalars, Fractions, paths and Counters costs is
    // known once they are built.
    if (!prices.empty())
        measure_priced(model, prices);
    return value;
}

}  // namespace

nb::object load(nb::handle data) {
    if (PyBytes_CheckExact(data.ptr()))
        return load_stable(PyBytes_AS_STRING(data.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(data.ptr())), data);
    // A copy that cannot change between the scan and the load.
    bytes::ByteView view(data);
    nb::object copy = bytes::bytes_from(view.data(), view.size());
    return load_stable(PyBytes_AS_STRING(copy.ptr()), view.size(), copy);
}

nb::object load_bytes(const char *data, std::size_t size) { return load_stable(data, size, nb::handle()); }

void init() {
    nb::module_ pickle = nb::module_::import_("pickle");
    nb::module_ compat = nb::module_::import_("_compat_pickle");
    g_pickle_loads.set(pickle.attr("loads"));
    g_unpickling_error.set(pickle.attr("UnpicklingError"));
    g_name_mapping.set(compat.attr("NAME_MAPPING"));
    g_import_mapping.set(compat.attr("IMPORT_MAPPING"));
    g_int_max_str_digits.set(nb::module_::import_("sys").attr("get_int_max_str_digits"));
    init_rebuilders();
}

}  // namespace tolvar::serialization::pickle_loader
