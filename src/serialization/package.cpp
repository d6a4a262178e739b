#include "serialization/package.hpp"

#include "support/module_tree.hpp"

namespace tolvar::serialization {

void define_package(nb::module_ &m) {
    support::require("tolvar.serialization.base");
    support::require("tolvar.serialization.basic");
    support::require("tolvar.serialization.numpy_serializer");
    support::bind_from(m, "tolvar.serialization.image",
                       {"serialize_image", "deserialize_image", "serialize_depth", "deserialize_depth"});
    support::bind_from(m, "tolvar.serialization.imu", {"serialize_imu", "deserialize_imu"});
    support::bind_from(m, "tolvar.serialization.lidar", {"serialize_lidar_2d", "deserialize_lidar_2d"});
    support::require("tolvar.serialization.protobuf_generic");
}

}  // namespace tolvar::serialization
