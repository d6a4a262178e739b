#include "api/package.hpp"

#include "support/module_tree.hpp"

namespace tolvar::api {

// TEMPORARY until publishers and subscribers land on main.
static void bind_tmp(nb::module_ &m, const char *from, std::initializer_list<const char *> names) {
    nb::module_ source = support::require(from);
    for (const char *n : names)
        if (nb::hasattr(source, n))
            m.attr(n) = source.attr(n);
}

void define_package(nb::module_ &m) {
    namespace s = tolvar::support;
    bind_tmp(m, "tolvar.api.publisher", {"Publisher", "RateLimitedPublisher"});
    bind_tmp(m, "tolvar.api.subscriber", {"Subscriber", "BufferedSubscriber"});
    s::bind_from(m, "tolvar.api.service", {"Service", "ServiceClient"});
    s::bind_from(m, "tolvar.api.convenience",
                 {"publish", "subscribe", "call_service", "serve", "get_latest", "wait_for_message"});
    s::set_all(m, {"Publisher", "RateLimitedPublisher", "Subscriber", "BufferedSubscriber", "Service",
                   "ServiceClient", "publish", "subscribe", "call_service", "serve", "get_latest",
                   "wait_for_message"});
}

}  // namespace tolvar::api
