// tolvar.api.service: request and response under one service name.
//
// Names: Service, ServiceClient; and threading, time, Path, Any, Callable,
// Optional, Union, zenoh, logger, get_session, get_session_manager,
// ZenohConfig, UNSET, serialize_auto and deserialize_auto, as a Python
// module's imports would bind them. serialize_auto and deserialize_auto (the
// default codecs, and the error reply's encoder) and threading are looked up
// here when used. Standalone and node mode as in tolvar.api.publisher.
//
// Both classes are plain Python classes whose methods are C++ functions:
// their fields are ordinary attributes, read at each use.
//
// class Service(service_name, handler, session=None, request_deserializer=UNSET,
//               response_serializer=UNSET, config=None)
//   Answers queries through a Zenoh queryable; Zenoh calls _on_query on its
//   own threads, several at once, possibly before the constructor returns.
//
//   field                  written by               meaning
//   service_name           __init__                 the key expression of the queryable and replies
//   handler                __init__                 called with each decoded request
//   request_deserializer   __init__                 deserialize_auto for UNSET, None for raw bytes,
//                                                   else as given; a false one also gives bytes
//   response_serializer    __init__                 serialize_auto for UNSET, None to send the
//                                                   response as it is, else as given
//   _session               __init__                 the session in use
//   _managed_session       __init__                 True in standalone mode
//   _request_count         __init__ (0), _on_query  queries whose request was decoded
//   _last_request_time_ns  __init__ (None),         wall-clock nanoseconds of the last counted query
//                          _on_query
//   _lock                  __init__                 a new EndpointLock over the two counters
//   _queryable             __init__                 the declared zenoh.Queryable; absent when the
//                                                   declaration failed
//
//   __init__ raises what get_session (standalone), the declaration and the
//   registration raise, the last two logged first.
//   session, queryable     Read-only properties: _session, _queryable.
//   _on_query(query)
//       Decodes the request (None without a payload), counts the query and
//       replies with handler(request) encoded (b"" for None). A handler,
//       encoding or reply that fails gets the reply {"error": text, "type":
//       "service_handler_error"} through serialize_auto; a request that does
//       not decode gets no reply. Both are logged; nothing escapes into
//       Zenoh. Does nothing once the interpreter has begun to exit.
//   get_stats()   {"service_name", "request_count", "last_request_time_ns"}.
//   shutdown()
//       Standalone: leaves the registry (only while the entry is this
//       service); then undeclares. An ordinary failure is logged as a
//       warning (unless it says "undeclared"), never raised; repeatable.
//   __enter__() returns self; __exit__() and __del__() call shutdown().
//
// class ServiceClient(service_name, session=None, request_serializer=UNSET,
//                     response_deserializer=UNSET, timeout=5.0, config=None)
//   One Zenoh get per call; the first successful reply is the response. It
//   declares nothing, registers nowhere and has no shutdown.
//
//   field                  written by            meaning
//   service_name           __init__              the key expression queried
//   request_serializer     __init__              serialize_auto for UNSET, None to send the request
//                                                as it is, else as given
//   response_deserializer  __init__              deserialize_auto for UNSET, None for raw bytes, else
//                                                as given
//   timeout                __init__              the default time-out of call, in seconds, not checked
//   _session               __init__              `session`, else the shared one
//   _call_count            __init__ (0), call    queries sent
//   _last_call_time_ns     __init__ (None), call wall-clock nanoseconds of the last query sent
//   _lock                  __init__              a new EndpointLock over the two counters
//
//   __init__ raises what get_session raises (without a session).
//   session                Read-only property: _session.
//   call(request=None, timeout=None)
//       The decoded response, waiting up to `timeout` (when true, else
//       self.timeout) seconds; None for an empty reply. None, logged, on a
//       time-out, an error reply (a dict holding "error") or any ordinary
//       failure; only other exceptions (KeyboardInterrupt) are raised.
//   call_async(request=None, callback=None)
//       self.call(request) on a new daemon thread "ServiceCall-<name>"; the
//       result goes to `callback` when it is true (a failure is logged).
//       Raises what starting the thread raises.
//   wait_for_service(timeout=5.0)
//       True as soon as the service answers a probe (its handler is called
//       with None), probing every 0.1 s; False after `timeout` seconds.
//       Raises TypeError for a timeout that is no number, and what a signal
//       handler raises.
//   get_stats()   {"service_name", "call_count", "last_call_time_ns"}.
#pragma once

#include "support/python.hpp"

namespace tolvar::api {

// tolvar.api.service
void define_service(nb::module_ &m);

}  // namespace tolvar::api
