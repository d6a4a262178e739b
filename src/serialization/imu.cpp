#include "serialization/imu.hpp"

#include "support/module_tree.hpp"

namespace tolvar::serialization {

void define_imu(nb::module_ &m) {
    support::require("tolvar.serialization.protobuf.imu_pb2");
}

}  // namespace tolvar::serialization
