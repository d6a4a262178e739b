#include "support/lookup.hpp"

namespace tolvar::support {

nb::object module_attr(const char *module, const char *name) {
    return nb::module_::import_(module).attr(name);
}

}  // namespace tolvar::support
