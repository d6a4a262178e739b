// tolvar.patterns.node: a component of a robot program.
//
// Names: Node; and time, threading, logger, ZenohConfig, get_session_manager
// and UNSET, as a Python module's imports would bind them. The node looks
// get_session_manager up here when it is made, so a replaced one takes
// effect.
//
// class Node(name="tolvar_node", config=None, namespace="")
//   A plain Python class whose methods are C++ functions: endpoints made in
//   node mode on the shared session, under the node's namespace, and shut
//   down together. Callbacks run on Zenoh's threads: spinning only waits.
//
//   field            written by                       meaning
//   name             __init__                         in every log line of the node and in the name
//                                                     of its spin thread
//   namespace        __init__                         prefix of topic and service names; "" for none
//   config           __init__                         handed to get_session once
//   publishers       __init__ (a new dict),           the node's endpoints by resolved name (a new
//   subscribers        create_* (stored, replacing)   one replaces the entry of its name; shutdown
//   services                                          leaves them in place)
//   service_clients
//   _running         __init__ (False), spin,          the flag both spin loops wait on
//                    spin_in_background, shutdown
//   _spin_thread     __init__ (None),                 the last background spin thread
//                    spin_in_background
//   _session_manager __init__                         get_session_manager()
//   session          __init__                         _session_manager.get_session(config): one
//                                                     reference, released by shutdown
//
//   __init__ raises what get_session raises.
//   _resolve_topic(topic)
//       "<namespace>/<topic without leading '/'>", or `topic` when the
//       namespace is empty.
//   create_publisher(topic, serializer=UNSET, qos=None)
//   create_rate_limited_publisher(topic, rate, serializer=UNSET, qos=None, burst=1)
//   create_subscriber(topic, callback, deserializer=UNSET, qos=None)
//   create_service(service_name, handler, request_deserializer=UNSET,
//                  response_serializer=UNSET)
//   create_service_client(service_name, request_serializer=UNSET,
//                         response_deserializer=UNSET, timeout=5.0)
//       The endpoint, made with the name self._resolve_topic gives and the
//       node's session (its class looked up in its module now), stored and,
//       but for a client, registered with the session manager. Raise what
//       the endpoint's constructor raises.
//   spin()
//       Sets _running and sleeps in 0.1 s steps (time.sleep) while it stays
//       true, then calls self.shutdown(). KeyboardInterrupt is logged and
//       ends the wait normally; any other exception propagates after the
//       shutdown.
//   spin_once(timeout=0.0)     time.sleep(timeout).
//   spin_in_background()
//       Starts the daemon thread "Node-<name>-spin" running
//       self._spin_background, unless one is alive (warned about).
//   _spin_background()         Sleeps in 0.1 s steps while _running is true.
//   shutdown()
//       Clears _running, joins the spin thread for up to 1 s (not from
//       itself), shuts down and unregisters each publisher, subscriber and
//       service (a failure is logged and the rest go on), then releases the
//       session reference. Clients have nothing to shut down.
//   __enter__() returns self; __exit__() calls shutdown().
//   get_time(), get_time_ns()  Wall-clock seconds (float), nanoseconds (int).
//   log_debug(msg), log_info(msg), log_warning(msg), log_error(msg)
//       "[<name>] <msg>" at that level, as a record of this module.
#pragma once

#include "support/python.hpp"

namespace tolvar::patterns {

// tolvar.patterns.node
void define_node(nb::module_ &m);

}  // namespace tolvar::patterns
