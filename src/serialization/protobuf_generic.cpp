// tolvar.serialization.protobuf_generic: any protobuf message to bytes and
// back, optionally behind one message-type byte chosen by the application.
// Works on whatever offers SerializeToString / ParseFromString; the protobuf
// library itself is never imported here.
#include "serialization/protobuf_generic.hpp"

#include "serialization/bytes.hpp"
#include "support/binding.hpp"
#include "support/capi.hpp"
#include "support/exit.hpp"
#include "support/module_tree.hpp"
#include "support/text.hpp"

#include <string>

namespace tolvar::serialization {
namespace {

using support::checked;
using support::raise;
using support::text_of;

// Any object with SerializeToString passes; the check is duck-typed. The error names the object's
// type, not the object, and the method's return value is passed on as it is.
nb::object serialize_protobuf(nb::handle message) {
    if (!nb::hasattr(message, "SerializeToString"))
        raise(PyExc_AttributeError,
              "Object " + text_of(nb::handle(reinterpret_cast<PyObject *>(Py_TYPE(message.ptr())))) +
                  " is not a protobuf message");
    return message.attr("SerializeToString")();
}

nb::object deserialize_protobuf(nb::handle data, nb::handle message_type) {
    // Only callability is checked here. A class or any factory passes, and it is then called with
    // no arguments.
    if (!PyCallable_Check(message_type.ptr()))
        raise(PyExc_TypeError,
              "message_type must be a protobuf message class, got " +
                  text_of(nb::handle(reinterpret_cast<PyObject *>(Py_TYPE(message_type.ptr())))));
    nb::object message = message_type();
    // The check is on the new instance, not on message_type, so a callable that returns an object
    // without ParseFromString is refused here.
    if (!nb::hasattr(message, "ParseFromString"))
        raise(PyExc_TypeError, text_of(message_type) + " is not a valid protobuf message class");
    bytes::parse_from(message, data);
    return message;
}

nb::object serialize_protobuf_with_type(nb::handle message, nb::handle type_id) {
    // The range is tested with Python comparisons before any conversion: -1 or 256 raise
    // ValueError, and an incomparable type_id raises TypeError from the comparison itself.
    nb::int_ low(0), high(255);
    if (!(support::compare(low, type_id, Py_LE) && support::compare(type_id, high, Py_LE)))
        raise(PyExc_ValueError, "type_id must be 0-255, got " + text_of(type_id));
    // The message is serialized before the integer conversion below. A float in range, such as
    // 3.0, passes the check above, so a broken message is reported before that float's TypeError.
    nb::object body = serialize_protobuf(message);
    nb::object index = checked(PyNumber_Index(type_id.ptr()));
    // After the range check the value fits one byte, e.g. 200 becomes 0xC8.
    const char byte = static_cast<char>(PyLong_AsLong(index.ptr()));
    // The one-byte prefix and the body are joined with Python's +, e.g. type_id 7 and body
    // b'\x08\x01' give b'\x07\x08\x01'.
    return checked(PyNumber_Add(bytes::bytes_from(&byte, 1).ptr(), body.ptr()));
}

nb::object deserialize_protobuf_with_type(nb::handle data, nb::handle type_map) {
    // The truth test refuses both empty data and None, which the binding lets through.
    if (!support::is_true(data))
        raise(PyExc_ValueError, "Cannot deserialize empty data");
    // Indexing bytes gives an int, so type_map is keyed by ints: b'\x07...' looks up 7.
    nb::object type_id = checked(PySequence_GetItem(data.ptr(), 0));
    if (!support::contains(type_map, type_id)) {
        nb::object keys = support::list_of(type_map.attr("keys")());
        raise(PyExc_ValueError,
              "Unknown type ID: " + text_of(type_id) + ". Available: " + text_of(keys));
    }
    nb::object message_type = checked(PyObject_GetItem(type_map.ptr(), type_id.ptr()));
    // The slice runs from index 1 to the end, so a one-byte record passes an empty body on to be
    // parsed.
    nb::object rest = checked(PySequence_GetSlice(data.ptr(), 1, PY_SSIZE_T_MAX));
    return deserialize_protobuf(rest, message_type);
}

}  // namespace

// Each function is registered through support::def, so every call opens a CallScope. The .none()
// arguments let None reach the functions, which raise their own errors for it.
void define_protobuf_generic(nb::module_ &m) {
    m.attr("T") = nb::module_::import_("typing").attr("TypeVar")("T");
    support::def(m, "serialize_protobuf", &serialize_protobuf, nb::arg("message").none(),
                 "The message's SerializeToString() bytes.");
    support::def(m, "deserialize_protobuf", &deserialize_protobuf,
                 nb::arg("data").none(), nb::arg("message_type").none(),
                 "A new `message_type` instance parsed from `data`.");
    support::def(m, "serialize_protobuf_with_type", &serialize_protobuf_with_type,
                 nb::arg("message").none(), nb::arg("type_id").none(),
                 "One byte `type_id` (0-255) followed by the message's bytes.");
    support::def(m, "deserialize_protobuf_with_type", &deserialize_protobuf_with_type,
                 nb::arg("data").none(), nb::arg("type_map").none(),
                 "The message of a typed record: its first byte is looked up in `type_map` (type id to "
                 "message class) and the rest parsed as that class.");
}

}  // namespace tolvar::serialization
