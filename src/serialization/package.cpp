#include "serialization/package.hpp"

#include "support/module_tree.hpp"

namespace tolvar::serialization {

void define_package(nb::module_ &m) {
    namespace s = tolvar::support;
    m.attr("__doc__") = "Codecs of tolvar: the type-tagged automatic codec, the basic encoders, "
                        "the numeric-array record, the sensor codecs and the generic protobuf "
                        "encoders.";
    // The automatic codec loads first: it finds its encoders at call time.
    s::bind_from(m, "tolvar.serialization.base",
                 {"SerializationType", "serialize_auto", "deserialize_auto"});
    s::bind_from(m, "tolvar.serialization.basic",
                 {"serialize_json", "deserialize_json", "serialize_pickle", "deserialize_pickle",
                  "serialize_float", "deserialize_float", "serialize_int", "deserialize_int",
                  "serialize_string", "deserialize_string"});
    s::bind_from(m, "tolvar.serialization.numpy_serializer", {"serialize_numpy", "deserialize_numpy"});
    s::bind_from(m, "tolvar.serialization.image",
                 {"serialize_image", "deserialize_image", "serialize_depth", "deserialize_depth"});
    s::bind_from(m, "tolvar.serialization.imu", {"serialize_imu", "deserialize_imu"});
    s::bind_from(m, "tolvar.serialization.lidar", {"serialize_lidar_2d", "deserialize_lidar_2d"});
    s::bind_from(m, "tolvar.serialization.protobuf_generic",
                 {"serialize_protobuf", "deserialize_protobuf", "serialize_protobuf_with_type",
                  "deserialize_protobuf_with_type"});
    s::set_all(m, {"SerializationType", "serialize_auto", "deserialize_auto", "serialize_json",
                   "deserialize_json", "serialize_pickle", "deserialize_pickle", "serialize_float",
                   "deserialize_float", "serialize_int", "deserialize_int", "serialize_string",
                   "deserialize_string", "serialize_numpy", "deserialize_numpy", "serialize_image",
                   "deserialize_image", "serialize_depth", "deserialize_depth", "serialize_imu",
                   "deserialize_imu", "serialize_lidar_2d", "deserialize_lidar_2d",
                   "serialize_protobuf", "deserialize_protobuf", "serialize_protobuf_with_type",
                   "deserialize_protobuf_with_type"});
}

}  // namespace tolvar::serialization
