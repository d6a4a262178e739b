#include "serialization/protobuf/imu_pb2.hpp"

#include "support/module_tree.hpp"

namespace tolvar::serialization::protobuf {

void define_imu_pb2(nb::module_ &m) {
}

}  // namespace tolvar::serialization::protobuf
