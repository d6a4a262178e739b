// tolvar.serialization.base: the payload kinds and the automatic codec, the
// default codec of every endpoint.
//
// Names: SerializationType, serialize_auto, deserialize_auto; struct, Enum,
// Any, Optional and np, as a Python module's imports would bind them.
//
// class SerializationType(str, Enum)
//   JSON "json", PICKLE "pickle", NUMPY "numpy", IMAGE "image", DEPTH
//   "depth", IMU "imu", LIDAR_2D "lidar_2d", FLOAT "float", INT "int", STRING
//   "string", BYTES "bytes", PROTOBUF "protobuf". A member equals its value
//   text; its position from 0 is the type byte that starts a payload.
//
// The encoders are looked up at each call in their modules (basic,
// numpy_serializer, image.rgb), so a replaced module attribute takes effect;
// while one is still the function its module bound, it runs natively.
//
// serialize_auto(data, type_hint=None)
//   b"" for None; else the type byte, then `data` encoded for its kind: the
//   hint's when the hint is true (a member or its value text), else detected:
//   dict and list JSON, float FLOAT, int INT, str STRING, bytes BYTES, a
//   2- or 3-dimensional uint8 ndarray IMAGE (the colour codec), any other
//   ndarray NUMPY, anything else PICKLE. The DEPTH, IMU, LIDAR_2D and PROTOBUF
//   hints pickle. Raises ValueError "<hint> is not in list" for an unknown
//   hint, AttributeError "the image codec is not available: ..." when the
//   colour codec is missing, and what the kind's encoder raises.
// deserialize_auto(data)
//   None for None, an empty or false `data`; else the value of the payload,
//   decoded by the kind its first byte names (pickled kinds with the
//   restrictions of deserialize_pickle; an array record of an exact bytes
//   object comes back as a read-only view into it). Raises IndexError "list
//   index out of range" for an unknown type byte, TypeError for an object
//   that is no bytes-like, and what the kind's decoder raises.
#pragma once

#include "support/python.hpp"

#include <cstddef>

namespace tolvar::serialization {

// tolvar.serialization.base
void define_base(nb::module_ &m);

// The automatic codec for callers in C++ (the endpoints' hot path). Both need
// the GIL, look their encoders up at call time exactly as the Python
// functions do, and report failures as nb::python_error carrying the Python
// exception the Python functions would raise.

// serialize_auto(value): the type-tagged payload of `value` as a new bytes
// object (empty bytes for None).
nb::object serialize_auto(nb::handle value);

// deserialize_auto(data) for an exact bytes object: what the Python function
// returns for it, so an array record comes back as a read-only view into
// `data` instead of a copy.
nb::object deserialize_auto_bytes(nb::handle data);

// The Python function objects bound as serialize_auto / deserialize_auto in
// tolvar.serialization.base (borrowed; null before that module has loaded).
// An endpoint whose codec is one of these may call the native functions above
// instead.
nb::handle serialize_auto_function() noexcept;
nb::handle deserialize_auto_function() noexcept;

}  // namespace tolvar::serialization
