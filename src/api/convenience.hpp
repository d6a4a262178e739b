// tolvar.api.convenience: one communication act per call, over the shared
// session.
//
// Names: publish, subscribe, subscribe_once, get_latest, wait_for_message,
// call_service, serve; and Publisher, Subscriber, Service, ServiceClient,
// ZenohConfig, UNSET, Any, Callable, Optional, Union and Path, as a Python
// module's imports would bind them. The endpoint classes and subscribe_once
// are looked up here at each call, so a replaced one takes effect.
//
// A one-off endpoint registers under its name like any standalone one; the
// entry it displaced is put back once it has shut down, unless another
// endpoint took the name meanwhile.
//
// publish(topic, message, config=None, serializer=UNSET)
//   A Publisher for this call only: made, publish(message), shut down.
//   Raises what constructing it or publishing raises.
// subscribe(topic, callback, config=None, deserializer=UNSET)
//   A live standalone Subscriber running `callback`; the caller shuts it
//   down. Raises what the constructor raises.
// subscribe_once(topic, timeout=5.0, config=None, deserializer=UNSET)
//   The next message on `topic`, or None after `timeout` seconds, through a
//   Subscriber for this call only. Raises what the constructor and
//   wait_for_message raise.
// get_latest(topic, timeout=1.0, config=None, deserializer=UNSET)
// wait_for_message(topic, timeout=5.0, config=None, deserializer=UNSET)
//   subscribe_once with these arguments.
// call_service(service_name, request=None, timeout=5.0, config=None,
//              request_serializer=UNSET, response_deserializer=UNSET)
//   ServiceClient(...).call(request): the response, or None (logged) on a
//   time-out or failure. Raises what the client's constructor raises.
// serve(service_name, handler, config=None, request_deserializer=UNSET,
//       response_serializer=UNSET)
//   A live standalone Service; the caller shuts it down. Raises what the
//   constructor raises.
#pragma once

#include "support/python.hpp"

namespace tolvar::api {

// tolvar.api.convenience
void define_convenience(nb::module_ &m);

}  // namespace tolvar::api
