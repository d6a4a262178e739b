#include "serialization/protobuf/image_pb2.hpp"

#include "support/module_tree.hpp"

namespace tolvar::serialization::protobuf {

void define_image_pb2(nb::module_ &m) {
}

}  // namespace tolvar::serialization::protobuf
