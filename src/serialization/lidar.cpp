#include "serialization/lidar.hpp"

#include "support/module_tree.hpp"

namespace tolvar::serialization {

void define_lidar(nb::module_ &m) {
    support::require("tolvar.serialization.protobuf.lidar2d_pb2");
}

}  // namespace tolvar::serialization
