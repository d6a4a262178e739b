// Python values as C++ text, the way messages and tests need them.
#pragma once

#include "support/python.hpp"

namespace tolvar::support {

// str(value) as UTF-8; characters UTF-8 cannot hold (lone surrogates) are
// written as backslash escapes instead of failing the message they go into.
std::string text_of(nb::handle value);

}  // namespace tolvar::support
