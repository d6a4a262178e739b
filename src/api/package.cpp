#include "api/package.hpp"

#include "support/module_tree.hpp"

namespace tolvar::api {

void define_package(nb::module_ &m) {
    namespace s = tolvar::support;
    s::bind_from(m, "tolvar.api.publisher", {"Publisher", "RateLimitedPublisher"});
    s::bind_from(m, "tolvar.api.subscriber", {"Subscriber", "BufferedSubscriber"});
    s::bind_from(m, "tolvar.api.service", {"Service", "ServiceClient"});
    s::bind_from(m, "tolvar.api.convenience",
                 {"publish", "subscribe", "call_service", "serve", "get_latest", "wait_for_message"});
    s::set_all(m, {"Publisher", "RateLimitedPublisher", "Subscriber", "BufferedSubscriber", "Service",
                   "ServiceClient", "publish", "subscribe", "call_service", "serve", "get_latest",
                   "wait_for_message"});
}

}  // namespace tolvar::api
