// tolvar.serialization.protobuf_generic: any protobuf message to bytes and
// back, optionally behind one message-type byte chosen by the application.
// Works on whatever offers SerializeToString / ParseFromString.
//
// Names: serialize_protobuf, deserialize_protobuf,
// serialize_protobuf_with_type, deserialize_protobuf_with_type; T, the
// TypeVar of the Python signatures.
//
// serialize_protobuf(message)
//   message.SerializeToString(). Raises AttributeError "Object <type> is not
//   a protobuf message" without that method, and what it raises.
// deserialize_protobuf(data, message_type)
//   A new message_type() parsed from `data`. Raises TypeError "message_type
//   must be a protobuf message class, got <type>" for something not callable,
//   TypeError "<message_type> is not a valid protobuf message class" when the
//   instance has no ParseFromString, and what construction or parsing raise
//   (google.protobuf.message.DecodeError).
// serialize_protobuf_with_type(message, type_id)
//   One byte type_id, then the message's bytes. Raises ValueError "type_id
//   must be 0-255, got <type_id>", TypeError for a type_id that is no
//   integer, and what serialize_protobuf raises.
// deserialize_protobuf_with_type(data, type_map)
//   The first byte looked up in type_map (type id to message class), the rest
//   parsed as that class. Raises ValueError "Cannot deserialize empty data",
//   ValueError "Unknown type ID: <id>. Available: <keys>", and what
//   deserialize_protobuf raises.
#pragma once

#include "support/python.hpp"

namespace tolvar::serialization {

// tolvar.serialization.protobuf_generic
void define_protobuf_generic(nb::module_ &m);

}  // namespace tolvar::serialization
