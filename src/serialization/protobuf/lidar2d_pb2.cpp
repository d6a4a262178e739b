#include "serialization/protobuf/lidar2d_pb2.hpp"

#include "support/module_tree.hpp"

namespace tolvar::serialization::protobuf {

void define_lidar2d_pb2(nb::module_ &m) {
}

}  // namespace tolvar::serialization::protobuf
