// tolvar.core.session: the one Zenoh session of the process and the registry
// of the endpoints that use it in standalone mode.
//
// Names: SessionManager, get_session, get_session_manager, cleanup_session,
// get_active_topics, get_active_services; _session_manager, the instance made
// when the module loads, which the module functions use at each call.
//
// class SessionManager()
//   A plain Python class with one instance: SessionManager() always returns
//   it, and __init__ sets it up once, registering its exit hook with atexit:
//   the hook begins the exit (support/exit.hpp), then calls cleanup().
//
//   field              written by                     meaning
//   _instance          __new__, reset (class field)   the one instance, or None
//   _lock              the class (class field)        threading.Lock over making the instance
//   _initialized       __new__, __init__, reset       whether __init__ has run
//   _session           __init__ (None), get_session,  the shared zenoh.Session, or None while none
//                      cleanup (None)                 is open
//   _config            __init__ (None), get_session   the ZenohConfig the session was opened with
//   _subscribers       __init__, register_*,          dicts, name to standalone endpoint; an endpoint
//   _publishers          unregister_*, the endpoints' leaves its entry as it shuts down, only while
//   _services            shutdown                     the entry is itself
//   _reference_count   __init__, get_session,         get_session calls not yet released; never below 0
//                      release_session, cleanup (0)
//   _session_lock      __init__                       threading.Lock over opening and closing the
//                                                     session and the count
//
//   get_session(config=None)
//       The shared session, opened on the first call; adds one to the count.
//       Once the program's exit has begun, raises RuntimeError instead.
//       The configuration is chosen only then: a ZenohConfig as given; a path
//       (str or os.PathLike), or for None the file TOLVAR_ZENOH_CONFIG or
//       ZENOH_CONFIG names, read when it exists (a missing one is warned about
//       and ignored); else ZENOH_MODE when set (client mode connects to
//       ZENOH_ROUTER); else ZenohConfig.default_peer(). Raises what reading
//       the configuration or zenoh.open raises (logged first).
//   release_session()      One reference less; never closes the session.
//   cleanup()
//       Shuts down the registered subscribers, publishers and services, then
//       closes the session, if one is open, setting _session to None and the
//       count to 0. An ordinary failure is logged and the clean-up goes on.
//       At exit, when the exit found a Zenoh call held back by a peer that
//       does not read, the session is not closed but left to Zenoh's own exit
//       handler (with a warning): close() would wait for that peer until
//       Zenoh's 10 s time-out. A session left open, or whose close failed, is
//       kept alive for good, since releasing it would close it the same way.
//       Once the exit has begun, does nothing on any thread but the exiting
//       one: the exit's own clean-up does it, and logs nothing.
//   reset()                cleanup(), then detaches the instance from the class.
//   register_subscriber(topic, subscriber), register_publisher(topic,
//   publisher), register_service(name, service)
//       Stores the endpoint under its name, replacing any other.
//   unregister_subscriber(topic), unregister_publisher(topic),
//   unregister_service(name)
//       Removes the entry, if there is one.
//   get_active_topics()    {"publishers": [...], "subscribers": [...]}, new lists.
//   get_active_services()  A new list of the service names.
//   get_stats()            Copies of the three registries.
//
// get_session(config=None), cleanup_session(), get_active_topics(),
// get_active_services()
//   The methods of the same names (cleanup for cleanup_session) on
//   _session_manager.
// get_session_manager()    _session_manager.
#pragma once

#include "support/python.hpp"

namespace tolvar::core {

// tolvar.core.session: the SessionManager, its single instance and the
// module functions over it.
void define_session(nb::module_ &m);

// tolvar.core.session.get_session(config), looked up at call time.
nb::object get_shared_session(nb::handle config);

// tolvar.core.session.get_session_manager(), looked up at call time.
nb::object get_session_manager();

// The registries of standalone endpoints, one per kind of endpoint. In C++
// a registry is named by its Registry only; each backs these Python names of
// SessionManager, shown for Publishers (Subscribers and Services alike, with
// "subscriber" and "service" and, for services, the argument `name`):
//   _publishers                               the dict, name to endpoint
//   register_publisher(topic, publisher)      stores an entry
//   unregister_publisher(topic)               removes one
//   "publishers"                              its key in get_active_topics()
//                                             and get_stats()
enum class Registry { Publishers, Subscribers, Services };

// The Python names of one registry, and how its log texts name an endpoint.
struct RegistryNames {
    const char *field;              // "_publishers"
    const char *key;                // "publishers"
    const char *register_method;    // "register_publisher"
    const char *unregister_method;  // "unregister_publisher"
    const char *name_argument;      // "topic"; "name" for services
    const char *endpoint_argument;  // "publisher"
    const char *shown;              // "publisher for '"; "service '": an endpoint, before its name
};

inline constexpr RegistryNames kRegistryNames[] = {
    {"_publishers", "publishers", "register_publisher", "unregister_publisher", "topic", "publisher",
     "publisher for '"},
    {"_subscribers", "subscribers", "register_subscriber", "unregister_subscriber", "topic", "subscriber",
     "subscriber for '"},
    {"_services", "services", "register_service", "unregister_service", "name", "service", "service '"},
};

constexpr const RegistryNames &names_of(Registry registry) { return kRegistryNames[static_cast<int>(registry)]; }

// manager.register_<kind>(name, endpoint), through Python dispatch.
void register_endpoint(nb::handle manager, Registry registry, nb::handle name, nb::handle endpoint);

// manager.unregister_<kind>(name), through Python dispatch.
void unregister_endpoint(nb::handle manager, Registry registry, nb::handle name);

// Removes the entry under `name` from `manager`'s registry only while it is
// `endpoint` itself, so that an endpoint shutting down never unregisters a
// newer one that took its name. One atomic step under the GIL.
void unregister_if_same(nb::handle manager, Registry registry, nb::handle name, nb::handle endpoint);

}  // namespace tolvar::core
