// tolvar.serialization: the codecs.
//
// Exports (its __all__): SerializationType, serialize_auto, deserialize_auto
// (from base); serialize_/deserialize_ json, pickle, float, int, string (from
// basic); serialize_numpy, deserialize_numpy (from numpy_serializer);
// serialize_image, deserialize_image, serialize_depth, deserialize_depth (from
// image); serialize_imu, deserialize_imu (from imu); serialize_lidar_2d,
// deserialize_lidar_2d (from lidar); serialize_protobuf,
// deserialize_protobuf, serialize_protobuf_with_type,
// deserialize_protobuf_with_type (from protobuf_generic). Its subpackages
// image and protobuf hold the image codecs and the message schemas.
#pragma once

#include "support/python.hpp"

namespace tolvar::serialization {

// tolvar.serialization
void define_package(nb::module_ &m);

}  // namespace tolvar::serialization
