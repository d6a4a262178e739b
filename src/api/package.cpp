/*
 * Fills tolvar.api with twelve names taken from its four submodules (publisher, subscriber,
 * service and convenience) through support::Exports.
 */
#include "api/package.hpp"

#include "support/module_tree.hpp"

namespace tolvar::api {

void define_package(nb::module_ &m) {
    support::Exports(m)
        .from("tolvar.api.publisher", {"Publisher", "RateLimitedPublisher"})
        .from("tolvar.api.subscriber", {"Subscriber", "BufferedSubscriber"})
        .from("tolvar.api.service", {"Service", "ServiceClient"})
        .from("tolvar.api.convenience",
              {"publish", "subscribe", "call_service", "serve", "get_latest", "wait_for_message"});
}

}  // namespace tolvar::api
