#include "serialization/package.hpp"

#include "support/module_tree.hpp"

namespace tolvar::serialization {

void define_package(nb::module_ &m) {
    support::require("tolvar.serialization.base");
    support::require("tolvar.serialization.basic");
    support::require("tolvar.serialization.numpy_serializer");
    support::require("tolvar.serialization.image");
    support::require("tolvar.serialization.imu");
    support::require("tolvar.serialization.lidar");
    support::require("tolvar.serialization.protobuf_generic");
}

}  // namespace tolvar::serialization
