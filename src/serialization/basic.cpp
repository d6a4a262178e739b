// tolvar.serialization.basic: JSON, pickle, 8-byte integer and float, and text
// payloads.
//
// JSON text is json_text.cpp's, the 8-byte numbers bytes.cpp's. Pickles are
// written by the pickle module and read back by the untrusted pickle loader
// (pickle/loader.hpp): payloads come from the network, and a plain
// pickle.loads of a stranger's bytes runs whatever callable they name.
#include "serialization/basic.hpp"

#include "serialization/bytes.hpp"
#include "serialization/json_text.hpp"
#include "serialization/pickle/loader.hpp"
#include "support/binding.hpp"
#include "support/capi.hpp"
#include "support/exit.hpp"

#include <string>

namespace tolvar::serialization {
namespace basic {
namespace {

using support::checked;
using support::ProcessLifetimeRef;

ProcessLifetimeRef g_functions[FnCount];
ProcessLifetimeRef g_json_loads;    // json.loads
ProcessLifetimeRef g_pickle;        // the pickle module
ProcessLifetimeRef g_pickle_dumps;  // pickle.dumps

// Only an exact str equal to "utf-8" qualifies; a spelling such as "UTF-8" takes the generic
// encode or decode path instead.
bool is_default_encoding(nb::handle encoding) {
    return PyUnicode_CheckExact(encoding.ptr()) &&
           PyUnicode_CompareWithASCIIString(encoding.ptr(), "utf-8") == 0;
}

// ------------------------------------------------------ the module functions

nb::object serialize_json(nb::handle data) {
    std::string out;
    json_text::append(out, data);
    return bytes::bytes_from(out.data(), out.size());
}

// json.loads(data.decode("utf-8")): bytes and bytearrays decoded here, any
// other object (a subclass among them) by its own decode.
nb::object deserialize_json(nb::handle data) {
    // Exact bytes are parsed in place, with no intermediate str.
    if (PyBytes_CheckExact(data.ptr()))
        return json_text::parse(PyBytes_AS_STRING(data.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(data.ptr())));
    if (PyByteArray_CheckExact(data.ptr())) {
        bytes::ByteView view(data);
        return json_text::parse(view.data(), view.size());
    }
    // Other objects decode themselves; a str result goes to the native parser, anything else to
    // json.loads.
    nb::object text = data.attr("decode")("utf-8");
    if (PyUnicode_Check(text.ptr()))
        return json_text::parse_text(text);
    return g_json_loads.get()(text);
}

nb::object serialize_pickle(nb::handle data) { return dump_pickle(data); }

// Goes through the restricted loader, never through pickle.loads.
nb::object deserialize_pickle(nb::handle data) { return pickle_loader::load(data); }

// serialize_float and serialize_int: `Pack` writes the 8 bytes.
template <void (*Pack)(nb::handle, char *)>
nb::object serialize_number(nb::handle value) {
    // Pack fills exactly 8 bytes, so every payload from serialize_float or serialize_int is 8
    // bytes long.
    char out[8];
    Pack(value, out);
    return bytes::bytes_from(out, 8);
}

// deserialize_float and deserialize_int.
template <nb::object (*Unpack)(const char *, std::size_t)>
nb::object deserialize_number(nb::handle data) {
    // Any bytes-like object is viewed without a copy and its whole length handed to Unpack.
    bytes::ByteView view(data);
    return Unpack(view.data(), view.size());
}

nb::object serialize_string(nb::handle value, nb::handle encoding) {
    if (is_default_encoding(encoding))
        return encode_text(value);
    return value.attr("encode")(encoding);
}

// Only exact bytes with the default encoding decode natively; a bytearray, a subclass or another
// encoding calls the object's own decode.
nb::object deserialize_string(nb::handle data, nb::handle encoding) {
    if (PyBytes_CheckExact(data.ptr()) && is_default_encoding(encoding))
        return checked(
            PyUnicode_DecodeUTF8(PyBytes_AS_STRING(data.ptr()), PyBytes_GET_SIZE(data.ptr()), "strict"));
    return data.attr("decode")(encoding);
}

}  // namespace

PyObject *function(Fn fn) noexcept { return g_functions[fn].ptr; }

// The order must match basic::Fn, since name(), define_basic and base.cpp's interned names all
// index by it.
const char *name(Fn fn) noexcept {
    static const char *const names[FnCount] = {
        "serialize_json",  "deserialize_json",  "serialize_pickle", "deserialize_pickle",
        "serialize_float", "deserialize_float", "serialize_int",    "deserialize_int",
        "serialize_string", "deserialize_string"};
    return names[fn];
}

nb::object dump_pickle(nb::handle value) {
    // HIGHEST_PROTOCOL is read at each call, so a replaced value on the pickle module takes
    // effect.
    nb::object protocol = g_pickle.get().attr("HIGHEST_PROTOCOL");
    support::UnwindStop stop;  // pickling runs the value's own methods
    return g_pickle_dumps.get()(value, "protocol"_a = protocol);
}

nb::object encode_text(nb::handle value) {
    // An exact str encodes natively; a subclass uses its own encode method.
    if (PyUnicode_CheckExact(value.ptr()))
        return checked(PyUnicode_AsUTF8String(value.ptr()));
    return value.attr("encode")("utf-8");
}

}  // namespace basic

void define_basic(nb::module_ &m) {
    using namespace basic;
    nb::module_ json = nb::module_::import_("json");
    nb::module_ pickle = nb::module_::import_("pickle");
    nb::module_ struct_ = nb::module_::import_("struct");
    m.attr("json") = json;
    m.attr("pickle") = pickle;
    m.attr("struct") = struct_;
    m.attr("Any") = nb::module_::import_("typing").attr("Any");

    // The helpers and the loader are set up before any function is bound, so each function works
    // as soon as Python can call it.
    json_text::init(json);
    bytes::init(struct_);
    g_json_loads.set(json.attr("loads"));
    g_pickle.set(pickle);
    g_pickle_dumps.set(pickle.attr("dumps"));
    pickle_loader::init();

    support::def(m, "serialize_json", &serialize_json, nb::arg("data").none(),
                 "JSON text of `data` (json.dumps defaults), encoded as UTF-8.");
    support::def(m, "deserialize_json", &deserialize_json, nb::arg("data").none(),
                 "The value of JSON text in UTF-8: json.loads(data.decode('utf-8')).");
    support::def(m, "serialize_pickle", &serialize_pickle, nb::arg("data").none(),
                 "Pickle of `data` at pickle.HIGHEST_PROTOCOL.");
    support::def(m, "deserialize_pickle", &deserialize_pickle, nb::arg("data").none(),
                 "The value of a pickle. Only builtin values, NumPy arrays, scalars and dtypes and the "
                 "standard library's value types are rebuilt unless TOLVAR_PICKLE_ALLOW trusts more "
                 "modules (comma-separated prefixes, or \"*\" for all); any other global raises "
                 "pickle.UnpicklingError.");
    support::def(m, "serialize_float", &serialize_number<bytes::pack_float>, nb::arg("value").none(),
                 "The value as an 8-byte double in host byte order (struct format \"=d\").");
    support::def(m, "deserialize_float", &deserialize_number<bytes::unpack_float>, nb::arg("data").none(),
                 "The float of exactly 8 bytes (struct format \"=d\").");
    support::def(m, "serialize_int", &serialize_number<bytes::pack_int>, nb::arg("value").none(),
                 "The value as an 8-byte signed integer in host byte order (struct format \"=q\").");
    support::def(m, "deserialize_int", &deserialize_number<bytes::unpack_int>, nb::arg("data").none(),
                 "The integer of exactly 8 bytes (struct format \"=q\").");
    support::def(m, "serialize_string", &serialize_string, nb::arg("value").none(),
                 nb::arg("encoding").none() = "utf-8", "The text encoded in `encoding` (strict).");
    support::def(m, "deserialize_string", &deserialize_string, nb::arg("data").none(),
                 nb::arg("encoding").none() = "utf-8", "The bytes decoded in `encoding` (strict).");

    // Recorded after every def, so function() returns exactly the objects Python sees as module
    // attributes.
    for (int i = 0; i < FnCount; ++i)
        g_functions[i].set(m.attr(name(static_cast<Fn>(i))));
}

}  // namespace tolvar::serialization
