// tolvar.patterns.manager: standalone endpoints kept by name, for topics
// that come and go.
//
// Names: PublisherManager, SubscriberManager, ServiceManager,
// CommunicationManager, TopicConfig, ServiceConfig; and threading, logger,
// Publisher, Subscriber, Service, ServiceClient, ZenohConfig and UNSET, as a
// Python module's imports would bind them. The endpoint classes, the
// manager classes and TopicConfig are looked up here when used, so a
// replaced one takes effect.
//
// @dataclass TopicConfig(topic, callback=None, serializer=UNSET,
//                        deserializer=UNSET, buffer_size=1, qos=<new dict>,
//                        enabled=True)
// @dataclass ServiceConfig(name, handler=None, request_serializer=UNSET,
//                          request_deserializer=UNSET, response_serializer=UNSET,
//                          response_deserializer=UNSET, timeout=5.0, enabled=True)
//   Records a user writes; add_many reads TopicConfig, nothing reads
//   ServiceConfig.
//
// The three collection managers are plain Python classes whose methods are
// C++ functions. Writers (add, remove, shutdown) change a collection under
// the manager's `_lock`; members are shut down outside it, after they have
// been taken out. Readers take no lock.
//
// class PublisherManager(config=None)
//   field         written by                      meaning
//   _config       __init__                        handed as `config` to every Publisher it makes
//   _publishers   __init__ (a new dict), add,     the members by topic, in insertion order
//                 remove, shutdown
//   _lock         __init__                        threading.Lock over changes to _publishers
//
//   add(topic, serializer=UNSET, qos=None)
//       The publisher held under `topic` (warned about), else a new
//       standalone Publisher, stored. Raises what its constructor raises.
//   add_many(topics)
//       add(text) for each text, add(topic, serializer, qos) for each
//       enabled TopicConfig; anything else is skipped.
//   remove(topic)
//       Takes the member out, if there is one, and shuts it down; a shutdown
//       that raises puts it back and propagates.
//   get(topic)                 The member, or None.
//   publish(topic, message)
//       self.get(topic).publish(message) and True; False (warned about)
//       without a member. Raises what publish raises.
//   publish_all(message)       Every member; a failure is logged and skipped.
//   get_topics(), get_stats()  A new list of the topics; topic to get_stats().
//   shutdown()
//       Empties the collection, then shuts the members down in order; a
//       failure puts the failing member and those after it back and
//       propagates.
//   __enter__() returns self; __exit__() calls shutdown().
//
// class SubscriberManager(config=None)
//   Fields _config, _subscribers and _lock, as PublisherManager's.
//   add(topic, callback=None, deserializer=UNSET, buffer_size=1)
//   add_many(topics)           TopicConfig: add(topic, callback, deserializer,
//                              buffer_size).
//   remove(topic), get(topic), get_topics(), get_stats(), shutdown(),
//   __enter__(), __exit__()    As PublisherManager's.
//   get_latest(topic)          The member's latest message, or None.
//   get_all_latest()           Topic to latest message, for those not None.
//   wait_for_message(topic, timeout=5.0)
//       The member's wait_for_message(timeout), or None without a member.
//
// class ServiceManager(config=None)
//   field         written by                      meaning
//   _config       __init__                        handed as `config` to every endpoint it makes
//   _services     __init__ (a new dict),          services by name, in insertion order
//                 add_service, remove_service,
//                 shutdown
//   _clients      __init__ (a new dict),          clients kept by name, in insertion order
//                 add_client, remove_client,
//                 shutdown
//   _lock         __init__                        threading.Lock over changes to both
//
//   add_service(name, handler, request_deserializer=UNSET, response_serializer=UNSET)
//   add_client(name, request_serializer=UNSET, response_deserializer=UNSET, timeout=5.0)
//       As PublisherManager.add.
//   remove_service(name)       As PublisherManager.remove.
//   remove_client(name)        Takes the client out; clients have no shutdown.
//   call(service_name, request=None, timeout=None)
//       client.call(request, timeout=timeout) through the kept client of
//       that name, else through a one-off client (time-out `timeout` when
//       true, else 5 s). None on a failure, as ServiceClient.call.
//   get_service_names(), get_client_names()   New lists.
//   get_stats()                {"services": name to stats, "clients": ...}.
//   shutdown()
//       Empties both collections and shuts the services down in order; a
//       failure puts the failing service, those after it and the clients
//       back and propagates.
//   __enter__() returns self; __exit__() calls shutdown().
//
// class CommunicationManager(config=None)
//   field         written by   meaning
//   publishers    __init__     PublisherManager(config)
//   subscribers   __init__     SubscriberManager(config)
//   services      __init__     ServiceManager(config)
//
//   add_publisher(...), add_subscriber(...), add_service(...),
//   add_service_client(...)
//       publishers.add, subscribers.add, services.add_service and
//       services.add_client, with the arguments as given.
//   publish(topic, message), get_latest(topic), call_service(service_name,
//   request=None, timeout=None)
//       publishers.publish, subscribers.get_latest, services.call.
//   get_stats()   {"publishers": ..., "subscribers": ..., "services": ...}.
//   shutdown()    The three managers' shutdown, in that order.
//   __enter__() returns self; __exit__() calls shutdown().
#pragma once

#include "support/python.hpp"

namespace tolvar::patterns {

// tolvar.patterns.manager
void define_manager(nb::module_ &m);

}  // namespace tolvar::patterns
