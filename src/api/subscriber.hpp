// tolvar.api.subscriber: receiving the messages of one topic.
//
// Names: Subscriber, BufferedSubscriber, _SubscriberCore; and get_session,
// get_session_manager, ZenohConfig, UNSET and deserialize_auto, as a Python
// module's imports would bind them. Standalone and node mode as in
// tolvar.api.publisher.
//
// class Subscriber(topic, callback=None, session=None, deserializer=UNSET,
//                  config=None, buffer_size=1, qos=None)
//   Declares a Zenoh subscriber whose samples Zenoh hands to _on_sample on a
//   thread of its own, possibly before the constructor returns. The fields
//   the sample path uses live in the C++ base _SubscriberCore, which Python
//   sees as plain attributes. `qos` is accepted and has no effect.
//
//   field                  written by                 meaning
//   topic                  __init__                   the key expression; named in log lines and stats
//   callback               __init__                   run with every decoded message, unless None or
//                                                     false; read at each sample
//   deserializer           __init__                   deserialize_auto for UNSET (tolvar.serialization's,
//                                                     looked up then), None for raw bytes, else as given;
//                                                     read at each sample; a false one also gives bytes
//   buffer_size            __init__                   capacity of _message_buffer, not checked
//   _session               __init__                   the session in use
//   _managed_session       __init__                   True in standalone mode
//   _zenoh_subscriber      __init__                   the declared zenoh.Subscriber; absent when the
//                                                     declaration failed
//   _message_buffer        __init__ (a new list),     recent messages, oldest first; each sample drops
//                          the sample path,           at most one beyond buffer_size
//                          clear_buffer
//   _buffer_lock           __init__                   a new EndpointLock over _message_buffer
//   _latest_message        __init__ (None),           the last decoded message
//                          the sample path
//   _receive_count         __init__ (0),              samples decoded
//                          the sample path
//   _last_receive_time_ns  __init__ (None),           wall-clock nanoseconds of the last decoded sample
//                          the sample path
//   _lock                  __init__                   a new EndpointLock over the three fields above
//
//   __init__ raises what get_session (standalone), the declaration and the
//   registration raise, the last two logged first.
//   session, zenoh_subscriber  Read-only properties: _session, _zenoh_subscriber.
//   _on_sample(sample)
//       Decodes the payload (a failure is logged and drops the sample),
//       counts it, makes it the latest, buffers it and runs the callback (a
//       failure is logged). Nothing escapes into Zenoh: what remains is
//       reported as unraisable. Does nothing once the interpreter has begun
//       to exit.
//   get_latest()           _latest_message.
//   get_buffer()           A new list of the buffered messages.
//   wait_for_message(timeout=5.0)
//       The latest message once one has arrived after the call, polled every
//       50 ms without the GIL; None after `timeout` seconds. Raises TypeError
//       for a timeout that is no number, and what a signal handler raises.
//   get_stats()   {"topic", "receive_count", "last_receive_time_ns",
//                 "buffer_size" (messages buffered now)}.
//   shutdown()
//       Standalone: leaves the registry (only while the entry is this
//       subscriber); then undeclares, which waits for callbacks in flight.
//       An ordinary failure is logged as a warning (unless it says
//       "undeclared"), never raised; repeatable.
//   __enter__() returns self; __exit__() and __del__() call shutdown().
//
// class BufferedSubscriber(topic, callback=None, session=None,
//                          deserializer=UNSET, config=None, buffer_size=100,
//                          qos=None)
//   A Subscriber keeping the 100 most recent messages by default.
//   clear_buffer()         Empties _message_buffer in place.
//   get_buffer_size()      The number of messages buffered now.
#pragma once

#include "support/python.hpp"

namespace tolvar::api {

// tolvar.api.subscriber
void define_subscriber(nb::module_ &m);

}  // namespace tolvar::api
