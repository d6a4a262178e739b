// tolvar.serialization.base: the payload kinds and the automatic codec, the
// default codec of every endpoint.
//
// A payload is one type byte (the kind's position in SerializationType) and
// the encoded value. The encoders are looked up in their modules at each call,
// so a replaced module attribute takes effect; while an attribute is still the
// function those modules bound, the codec runs it natively and writes the type
// byte and the payload into one bytes object.
#include "serialization/base.hpp"

#include "serialization/basic.hpp"
#include "serialization/bytes.hpp"
#include "serialization/json_text.hpp"
#include "serialization/numpy_serializer.hpp"
#include "serialization/pickle/loader.hpp"
#include "support/binding.hpp"
#include "support/capi.hpp"
#include "support/lookup.hpp"
#include "support/module_tree.hpp"
#include "support/record.hpp"
#include "support/text.hpp"

#include <cstring>
#include <string>

namespace tolvar::serialization {
namespace {

using support::checked;
using support::ProcessLifetimeRef;

// Positions in SerializationType: the type byte of each kind.
enum Kind { JSON, PICKLE, NUMPY, IMAGE, DEPTH, IMU, LIDAR_2D, FLOAT, INT, STRING, BYTES, PROTOBUF, KindCount };

// Member name and value text of each kind, in type-byte order; define_base builds
// SerializationType from this table, so moving an entry changes the type byte of that kind and of
// every kind after it.
constexpr std::pair<const char *, const char *> kKinds[KindCount] = {
    {"JSON", "json"},   {"PICKLE", "pickle"},     {"NUMPY", "numpy"}, {"IMAGE", "image"},
    {"DEPTH", "depth"}, {"IMU", "imu"},           {"LIDAR_2D", "lidar_2d"}, {"FLOAT", "float"},
    {"INT", "int"},     {"STRING", "string"},     {"BYTES", "bytes"}, {"PROTOBUF", "protobuf"}};

// The SerializationType members by position, set once in define_base; hinted_kind compares hints
// against them.
ProcessLifetimeRef g_members[KindCount];
// The Python function objects bound in define_base, handed out by serialize_auto_function and
// deserialize_auto_function.
ProcessLifetimeRef g_serialize_auto;
ProcessLifetimeRef g_deserialize_auto;

// The modules and functions of the per-call look-ups.
const support::InternedName kBasicModule("tolvar.serialization.basic");
const support::InternedName kNumpyModule("tolvar.serialization.numpy_serializer");
const support::InternedName kImageModule("tolvar.serialization.image.rgb");
const support::InternedName kSerializeNumpy("serialize_numpy");
const support::InternedName kDeserializeNumpy("deserialize_numpy");
const support::InternedName kSerializeImage("serialize_image");
const support::InternedName kDeserializeImage("deserialize_image");
support::ProcessLifetimeRef g_codec_names[basic::FnCount];  // interned, by basic::Fn

// Looked up again on every call, so a replaced attribute of the basic module is used from the next
// payload on.
nb::object basic_codec(basic::Fn fn) { return support::module_attr(kBasicModule, g_codec_names[fn].get()); }

// Identity, not equality: only the exact object the module bound counts as native, so any
// replacement, even a wrapper around it, takes the Python path.
bool is_native(const nb::object &f, PyObject *native) { return f.ptr() == native; }

// The colour-image codec is built apart from this module and may be missing.
nb::object image_codec(const support::InternedName &name) {
    // Only an AttributeError is reworded, with its own message kept after the prefix; any other
    // error propagates unchanged.
    try {
        return support::module_attr(kImageModule, name);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_AttributeError))
            throw;
        std::string text = "the image codec is not available: ";
        text += support::text_of(e.value());
        support::raise(PyExc_AttributeError, text);
    }
}

// The type byte followed by `payload`, as `type_byte + payload` would give.
nb::object tagged(int kind, nb::handle payload) {
    // Exact bytes take one allocation of n + 1 bytes: a 3-byte payload gives a 4-byte object with
    // the type byte at index 0.
    if (PyBytes_CheckExact(payload.ptr())) {
        const Py_ssize_t n = PyBytes_GET_SIZE(payload.ptr());
        nb::object out = checked(PyBytes_FromStringAndSize(nullptr, n + 1));
        char *buf = PyBytes_AS_STRING(out.ptr());
        buf[0] = static_cast<char>(kind);
        std::memcpy(buf + 1, PyBytes_AS_STRING(payload.ptr()), static_cast<std::size_t>(n));
        return out;
    }
    // Any other result, a bytearray or a bytes subclass among them, goes through the + operator,
    // so the outcome and any error are those of bytes + payload.
    const char byte = static_cast<char>(kind);
    nb::object head = bytes::bytes_from(&byte, 1);
    return checked(PyNumber_Add(head.ptr(), payload.ptr()));
}

// The kind a type hint names: the first member equal to it.
int hinted_kind(nb::handle hint) {
    // Identity pass first, so a member passed as the hint matches without calling __eq__.
    for (int i = 0; i < KindCount; ++i)
        if (hint.ptr() == g_members[i].ptr)
            return i;
    // Then equality, which also matches a value text such as "float", since a member equals its
    // value text; a comparison that raises propagates.
    for (int i = 0; i < KindCount; ++i) {
        int r = PyObject_RichCompareBool(g_members[i].ptr, hint.ptr(), Py_EQ);
        if (r < 0)
            throw nb::python_error();
        if (r)
            return i;
    }
    support::raise(PyExc_ValueError, support::text_of(nb::repr(hint)) + " is not in list");
}

// Checks run in a fixed order: True is an int subclass, so it becomes INT; 1.5 gives FLOAT, a str
// subclass STRING, a tuple or None-free object of no listed type PICKLE.
int detected_kind(nb::handle value) {
    PyObject *v = value.ptr();
    if (PyDict_Check(v) || PyList_Check(v))
        return JSON;
    // No class can be both an ndarray and one of these builtins, so testing
    // them first picks the same kind and keeps scalars quick.
    if (PyFloat_Check(v))
        return FLOAT;
    if (PyLong_Check(v))
        return INT;
    if (PyUnicode_Check(v))
        return STRING;
    if (PyBytes_Check(v))
        return BYTES;
    // Arrays that numpy_record::is_image accepts take IMAGE and the colour codec; every other
    // array takes NUMPY.
    if (numpy_record::is_array(value))
        return numpy_record::is_image(value) ? IMAGE : NUMPY;
    return PICKLE;
}

// Writes the type byte and the 8 packed bytes into one 9-byte buffer, so a native FLOAT or INT
// payload is 9 bytes long.
nb::object encode_fixed(int kind, nb::handle value, void (*pack)(nb::handle, char *)) {
    char buf[9];
    buf[0] = static_cast<char>(kind);
    pack(value, buf + 1);
    return bytes::bytes_from(buf, 9);
}

// Each case first fetches its kind's encoder from its module; a replaced one is called and its
// result tagged, while the original is skipped in favour of native code that builds the tagged
// payload directly.
nb::object encode(nb::handle value, int kind) {
    switch (kind) {
        case JSON: {
            nb::object f = basic_codec(basic::SerializeJson);
            if (!is_native(f, basic::function(basic::SerializeJson)))
                return tagged(kind, f(value));
            // The type byte starts the string and the JSON text is appended after it, so one copy
            // into bytes finishes the payload.
            std::string out(1, static_cast<char>(JSON));
            json_text::append(out, value);
            return bytes::bytes_from(out.data(), out.size());
        }
        case NUMPY: {
            nb::object f = support::module_attr(kNumpyModule, kSerializeNumpy);
            if (!is_native(f, numpy_record::function(numpy_record::SerializeNumpy)))
                return tagged(kind, f(value));
            const char byte = static_cast<char>(NUMPY);
            // The type byte goes in as a prefix, so numpy_record::encode writes it ahead of the
            // record in the same object.
            return numpy_record::encode(value, false, nb::int_(1), std::string_view(&byte, 1));
        }
        case IMAGE:
            // IMAGE has no native path: the colour codec is looked up and called each time, and
            // may raise image_codec's AttributeError.
            return tagged(kind, image_codec(kSerializeImage)(value));
        case FLOAT: {
            nb::object f = basic_codec(basic::SerializeFloat);
            if (!is_native(f, basic::function(basic::SerializeFloat)))
                return tagged(kind, f(value));
            return encode_fixed(kind, value, bytes::pack_float);
        }
        case INT: {
            nb::object f = basic_codec(basic::SerializeInt);
            if (!is_native(f, basic::function(basic::SerializeInt)))
                return tagged(kind, f(value));
            return encode_fixed(kind, value, bytes::pack_int);
        }
        case STRING: {
            nb::object f = basic_codec(basic::SerializeString);
            if (!is_native(f, basic::function(basic::SerializeString)))
                return tagged(kind, f(value));
            PyObject *v = value.ptr();
            // ASCII text is its own UTF-8 encoding, so its characters are copied straight after
            // the type byte: "hi" gives 3 bytes. Other text and str subclasses go through
            // encode_text.
            if (PyUnicode_CheckExact(v) && PyUnicode_IS_ASCII(v)) {
                const Py_ssize_t n = PyUnicode_GET_LENGTH(v);
                nb::object out = checked(PyBytes_FromStringAndSize(nullptr, n + 1));
                char *buf = PyBytes_AS_STRING(out.ptr());
                buf[0] = static_cast<char>(STRING);
                std::memcpy(buf + 1, PyUnicode_DATA(v), static_cast<std::size_t>(n));
                return out;
            }
            return tagged(kind, basic::encode_text(value));
        }
        // The value is handed to tagged unchanged, so exact bytes take its one-copy path and
        // anything else the + operator.
        case BYTES:
            return tagged(kind, value);
        // Hint kinds without a codec of their own are pickled but keep their own type byte, so
        // decode sends them back through the pickle decoder.
        default: {  // PICKLE, and the DEPTH, IMU, LIDAR_2D and PROTOBUF hints
            nb::object f = basic_codec(basic::SerializePickle);
            if (!is_native(f, basic::function(basic::SerializePickle)))
                return tagged(kind, f(value));
            return tagged(kind, basic::dump_pickle(value));
        }
    }
}

// None returns empty bytes before the hint is looked at, so even an unknown hint does not raise
// for None; a hint that tests false falls back to detection from the value's type.
nb::object serialize_hinted(nb::handle value, nb::handle hint) {
    if (value.is_none())
        return nb::bytes("", 0);
    const bool hinted = !hint.is_none() && support::is_true(hint);
    return encode(value, hinted ? hinted_kind(hint) : detected_kind(value));
}

// The payload as the bytes after the type byte, the way slicing `source`
// gives it (a bytearray stays a bytearray).
class Payload {
public:
    // Skips the type byte; size must be at least 1, which both callers ensure by returning None
    // for empty data first.
    Payload(const char *data, std::size_t size, nb::handle source)
        : data_(data + 1), size_(size - 1), source_(source) {}
    const char *data() const { return data_; }
    std::size_t size() const { return size_; }
    // Exact bytes are copied into a new bytes object; any other source is sliced with [1:], so its
    // own type decides the result.
    nb::object object() const {
        if (PyBytes_CheckExact(source_.ptr()))
            return bytes::bytes_from(data_, size_);
        nb::object rest = checked(PySlice_New(nb::int_(1).ptr(), Py_None, Py_None));
        return checked(PyObject_GetItem(source_.ptr(), rest.ptr()));
    }
    // The exact bytes object the record may be viewed in, if any.
    nb::handle owner() const {
        // Null for anything but exact bytes, which tells decoders they cannot keep a view into the
        // source.
        return PyBytes_CheckExact(source_.ptr()) ? source_ : nb::handle();
    }

private:
    const char *data_;
    std::size_t size_;
    nb::handle source_;
};

nb::object decode(const char *data, std::size_t size, nb::handle source, bool writable) {
    // Read as unsigned, so the byte is 0 to 255; anything from KindCount (12) up raises the
    // IndexError a list lookup would.
    const unsigned kind = static_cast<unsigned char>(data[0]);
    if (kind >= KindCount)
        support::raise(PyExc_IndexError, "list index out of range");
    const Payload payload(data, size, source);
    // Each case mirrors encode: a replaced decoder gets the payload as an object, while the
    // original is skipped for native decoding straight from the buffer.
    switch (kind) {
        case JSON: {
            nb::object f = basic_codec(basic::DeserializeJson);
            if (!is_native(f, basic::function(basic::DeserializeJson)))
                return f(payload.object());
            return json_text::parse(payload.data(), payload.size());
        }
        case NUMPY: {
            nb::object f = support::module_attr(kNumpyModule, kDeserializeNumpy);
            if (!is_native(f, numpy_record::function(numpy_record::DeserializeNumpy)))
                return f(payload.object());
            // owner() lets an array record of exact bytes be viewed rather than copied; writable
            // is true only when deserialize_auto passes a writable buffer that is not exact bytes.
            return numpy_record::decode(payload.data(), payload.size(), payload.owner(), writable);
        }
        case IMAGE:
            return image_codec(kDeserializeImage)(payload.object());
        case FLOAT: {
            nb::object f = basic_codec(basic::DeserializeFloat);
            if (!is_native(f, basic::function(basic::DeserializeFloat)))
                return f(payload.object());
            return bytes::unpack_float(payload.data(), payload.size());
        }
        case INT: {
            nb::object f = basic_codec(basic::DeserializeInt);
            if (!is_native(f, basic::function(basic::DeserializeInt)))
                return f(payload.object());
            return bytes::unpack_int(payload.data(), payload.size());
        }
        case STRING: {
            nb::object f = basic_codec(basic::DeserializeString);
            if (!is_native(f, basic::function(basic::DeserializeString)))
                return f(payload.object());
            // Strict decoding: bytes that are not valid UTF-8 raise UnicodeDecodeError.
            return checked(PyUnicode_DecodeUTF8(payload.data(), static_cast<Py_ssize_t>(payload.size()),
                                                "strict"));
        }
        case BYTES:
            return payload.object();
        default: {  // PICKLE, DEPTH, IMU, LIDAR_2D, PROTOBUF
            nb::object f = basic_codec(basic::DeserializePickle);
            if (!is_native(f, basic::function(basic::DeserializePickle)))
                return f(payload.object());
            // A bytes object is read where it is; anything else is copied
            // first, so that the scan and the load see the same pickle.
            if (payload.owner().is_valid())
                return pickle_loader::load_bytes(payload.data(), payload.size());
            return pickle_loader::load(payload.object());
        }
    }
}

}  // namespace

// The Python serialize_auto with no hint, so the kind always comes from detection.
nb::object serialize_auto(nb::handle value) { return serialize_hinted(value, nb::none()); }

// The caller must pass an exact bytes object, since its size is read with the unchecked macro;
// writable is false, so an array record comes back as a read-only view.
nb::object deserialize_auto_bytes(nb::handle data) {
    const Py_ssize_t size = PyBytes_GET_SIZE(data.ptr());
    if (size == 0)
        return nb::none();
    return decode(PyBytes_AS_STRING(data.ptr()), static_cast<std::size_t>(size), data, false);
}

nb::handle serialize_auto_function() noexcept { return g_serialize_auto.get(); }
nb::handle deserialize_auto_function() noexcept { return g_deserialize_auto.get(); }

void define_base(nb::module_ &m) {
    // Numpy must be importable for this module to load, since np is imported here unconditionally.
    m.attr("struct") = nb::module_::import_("struct");
    m.attr("Enum") = nb::module_::import_("enum").attr("Enum");
    nb::module_ typing = nb::module_::import_("typing");
    m.attr("Any") = typing.attr("Any");
    m.attr("Optional") = typing.attr("Optional");
    m.attr("np") = nb::module_::import_("numpy");

    // All twelve table entries are passed in order, so a member's position is its type byte.
    nb::object kinds = support::make_str_enum(
        m, "SerializationType",
        {kKinds[0], kKinds[1], kKinds[2], kKinds[3], kKinds[4], kKinds[5], kKinds[6], kKinds[7],
         kKinds[8], kKinds[9], kKinds[10], kKinds[11]});
    kinds.attr("__doc__") =
        "Payload kinds of the automatic codec. A member equals its value text, and its position "
        "(from 0) is the type byte that starts a payload of that kind.";
    // Filled before any call can reach hinted_kind, which compares hints against these.
    for (int i = 0; i < KindCount; ++i)
        g_members[i].set(kinds.attr(kKinds[i].first));

    // Interned once so basic_codec's per-call look-ups reuse the same name objects; the index is
    // basic::Fn, matching basic::name.
    for (int i = 0; i < basic::FnCount; ++i)
        g_codec_names[i].set(nb::steal(support::interned(basic::name(static_cast<basic::Fn>(i)))));

    // Both arguments accept None: data None gives empty bytes, and type_hint defaults to None,
    // meaning detection.
    support::def(m, "serialize_auto", &serialize_hinted,
                 nb::arg("data").none(), nb::arg("type_hint").none() = nb::none(),
                 "The type-tagged payload of `data`: one type byte (the kind's position in "
                 "SerializationType), then the value encoded for that kind; None gives empty bytes. "
                 "The kind is `type_hint` when that is true (a member or its value text), else chosen "
                 "from the value's type.");
    support::def(m, "deserialize_auto",
                 [](nb::handle data) -> nb::object {
                     // A false value such as None returns None before the buffer is opened;
                     // ByteView raises TypeError for anything not bytes-like.
                     if (data.is_none() || !support::is_true(data))
                         return nb::none();
                     bytes::ByteView view(data);
                     if (view.size() == 0)
                         return nb::none();
                     // A writable buffer that is not exact bytes, such as a bytearray, decodes
                     // with writable true; exact bytes and read-only buffers do not.
                     return decode(view.data(), view.size(), data,
                                   !view.readonly() && !PyBytes_CheckExact(data.ptr()));
                 },
                 nb::arg("data").none(),
                 "The value of a type-tagged payload; None for None or empty bytes. Pickled kinds are "
                 "loaded with the restrictions of deserialize_pickle.");
    // Kept after definition, so serialize_auto_function returns the very objects the module holds.
    g_serialize_auto.set(m.attr("serialize_auto"));
    g_deserialize_auto.set(m.attr("deserialize_auto"));
}

}  // namespace tolvar::serialization
