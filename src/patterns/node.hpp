#pragma once

#include "support/python.hpp"

namespace tolvar::patterns {

// tolvar.patterns.node
void define_node(nb::module_ &m);

}  // namespace tolvar::patterns
