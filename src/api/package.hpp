// tolvar.api: the endpoints and the one-call functions.
//
// Exports (its __all__): Publisher, RateLimitedPublisher (from publisher),
// Subscriber, BufferedSubscriber (from subscriber), Service, ServiceClient
// (from service), publish, subscribe, call_service, serve, get_latest,
// wait_for_message (from convenience).
#pragma once

#include "support/python.hpp"

namespace tolvar::api {

// tolvar.api
void define_package(nb::module_ &m);

}  // namespace tolvar::api
