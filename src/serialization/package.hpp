// tolvar.serialization: the codecs.
//
// Exports (its __all__): SerializationType, serialize_auto, deserialize_auto
// (from base); serialize_json, deserialize_json, serialize_pickle,
// deserialize_pickle, serialize_float, deserialize_float, serialize_int,
// deserialize_int, serialize_string, deserialize_string (from basic);
// serialize_numpy, deserialize_numpy (from numpy_serializer);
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
