#pragma once

#include "support/python.hpp"

namespace tolvar::patterns {

// tolvar.patterns.manager
void define_manager(nb::module_ &m);

}  // namespace tolvar::patterns
