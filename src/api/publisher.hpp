// tolvar.api.publisher: sending messages on one topic.
//
// Names: Publisher, RateLimitedPublisher, EndpointLock, _PublisherCore; and
// get_session, get_session_manager, ZenohConfig, UNSET, serialize_auto and
// RateLimiter, as a Python module's imports would bind them.
//
// Standalone and node mode, for every endpoint of tolvar.api: without a
// session an endpoint takes the shared session (tolvar.core.session's
// get_session(config), looked up at construction) and registers itself with
// the session manager under its name; with a session (node mode) it uses
// that one and registers nothing.
//
// Once the program's exit has begun (support/exit.hpp), every endpoint of
// tolvar.api answers at once, on any thread, and makes no Zenoh call: a
// publish drops its message (RateLimitedPublisher.publish returns False), a
// client's call returns None and wait_for_service False, call_async starts
// nothing, a subscriber's wait_for_message returns None, a service sends no
// reply, a constructor raises RuntimeError (no session is handed out), and
// shutdown() and the finaliser do nothing: the exit shuts the endpoints down
// itself. The one-call functions of tolvar.api.convenience answer likewise.
//
// class EndpointLock()
//   The `_lock` of every endpoint: a plain non-reentrant lock with the
//   interface of threading.Lock (acquire(blocking=True, timeout=-1),
//   release(), locked(), context manager) that the message paths take without
//   a Python call. Waiting releases the GIL; another thread may release it.
//   acquire raises ValueError for a timeout given with blocking=False or a
//   negative one other than -1, OverflowError for one too large; release
//   raises RuntimeError "release unlocked lock".
//
// class Publisher(topic, session=None, serializer=UNSET, config=None, qos=None)
//   Sends through a Zenoh publisher. The fields that publish uses live in the
//   C++ base _PublisherCore, which Python sees as plain attributes.
//
//   field                  written by              meaning
//   topic                  __init__                the key expression; named in log lines and stats
//   serializer             __init__                serialize_auto for UNSET (tolvar.serialization's,
//                                                  looked up then), None for raw bytes, else as given;
//                                                  read at each publish
//   _session               __init__                the session in use
//   _managed_session       __init__                True in standalone mode
//   _zenoh_publisher       __init__                the declared zenoh.Publisher; AttributeError when
//                                                  the declaration failed
//   _lock                  __init__                a new EndpointLock over the two counters
//   _publish_count         __init__ (0), publish,  successful sends
//                          publish_raw
//   _last_publish_time_ns  __init__ (None),        wall-clock nanoseconds of the last successful send
//                          publish, publish_raw
//
//   __init__ maps `qos` ({"reliability": "reliable" or "best_effort",
//   "congestion_control": "block" or "drop", "priority": "real_time" ...
//   "background"}; default best effort, drop, data), warning about unknown
//   keys and values. Raises what get_session (standalone), the declaration
//   and the registration raise, the last two logged first.
//   session, zenoh_publisher   Read-only properties: _session, _zenoh_publisher.
//   publish(message)
//       bytes as they are; anything else through the serializer, unless it
//       is None. Raises what the serializer or Zenoh's put raises (a publish
//       after shutdown among them), logged first.
//   publish_raw(data)      Sends `data` without any encoding; raises as publish.
//   get_stats()            {"topic", "publish_count", "last_publish_time_ns"}.
//   shutdown()
//       Standalone: leaves the registry (only while the entry is this
//       publisher); then undeclares, after waiting up to 2 s for puts in
//       flight on other threads. An ordinary failure is logged as a warning
//       (unless it says "undeclared"), never raised; repeatable.
//   __enter__() returns self; __exit__() and __del__() call shutdown().
//
// class RateLimitedPublisher(topic, rate, session=None, serializer=UNSET,
//                            config=None, qos=None, burst=1)
//   A Publisher whose publish is paced by a RateLimiter of its own. Raises
//   what RateLimiter(rate_hz=rate) raises before anything is declared.
//
//   field            written by           meaning
//   _rate_limiter    __init__, set_rate   RateLimiter(rate_hz=rate) of tolvar.utils, looked up then
//   _burst           __init__             `burst` as given; nothing reads it
//
//   publish(message, blocking=True)
//       Blocking: waits in self._rate_limiter.sleep(); not blocking: False at
//       once unless its try_acquire() succeeds. Then Publisher.publish and
//       True. Raises what the limiter and Publisher.publish raise.
//   publish_nowait(message)    self.publish(message, blocking=False).
//   set_rate(rate)             A new limiter at `rate` Hz replaces the old one.
//   get_rate()                 _rate_limiter.target_rate_hz.
//   get_rate_stats()           _rate_limiter.get_stats().
//   reset_rate_limiter()       _rate_limiter.reset().
#pragma once

#include "support/python.hpp"

namespace tolvar::api {

// tolvar.api.publisher
void define_publisher(nb::module_ &m);

}  // namespace tolvar::api
