#include "serialization/package.hpp"

#include "support/module_tree.hpp"

namespace tolvar::serialization {

void define_package(nb::module_ &m) {
    m.attr("__doc__") = "Codecs of tolvar: the type-tagged automatic codec, the basic encoders, "
                        "the numeric-array record, the sensor codecs and the generic protobuf "
                        "encoders.";
    // The automatic codec is listed first although it uses the encoders below:
    // it finds them at call time, so it needs none of them to load.
    support::Exports(m)
        .from("tolvar.serialization.base", {"SerializationType", "serialize_auto", "deserialize_auto"})
        .from("tolvar.serialization.basic",
              {"serialize_json", "deserialize_json", "serialize_pickle", "deserialize_pickle",
               "serialize_float", "deserialize_float", "serialize_int", "deserialize_int",
               "serialize_string", "deserialize_string"})
        .from("tolvar.serialization.numpy_serializer", {"serialize_numpy", "deserialize_numpy"})
        .from("tolvar.serialization.image",
              {"serialize_image", "deserialize_image", "serialize_depth", "deserialize_depth"})
        .from("tolvar.serialization.imu", {"serialize_imu", "deserialize_imu"})
        .from("tolvar.serialization.lidar", {"serialize_lidar_2d", "deserialize_lidar_2d"})
        .from("tolvar.serialization.protobuf_generic",
              {"serialize_protobuf", "deserialize_protobuf", "serialize_protobuf_with_type",
               "deserialize_protobuf_with_type"});
}

}  // namespace tolvar::serialization
