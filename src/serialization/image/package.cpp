#include "serialization/image/package.hpp"

#include "support/module_tree.hpp"

namespace tolvar::serialization::image {

void define_package(nb::module_ &m) {
    support::require("tolvar.serialization.image.depth");
    support::require("tolvar.serialization.image.rgb");
}

}  // namespace tolvar::serialization::image
