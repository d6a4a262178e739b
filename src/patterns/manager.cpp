/*
 * Builds the Python module tolvar.patterns.manager. It has three collection managers, each a dict
 * of standalone endpoints by name: publishers, subscribers, and services plus service clients. A
 * CommunicationManager owns one of each, built from one configuration, and forwards to them; the
 * module also defines the TopicConfig and ServiceConfig records. Each class is a namespace dict of
 * C++ functions turned into a Python class, and it reaches its endpoint classes through module
 * attributes looked up at each use, which define_manager binds before any class is defined.
 * Writers hold the manager's threading.Lock only while the dicts change and shut endpoints down
 * after releasing it, putting back the ones a failed shutdown did not finish. Readers take
 * one-step snapshots or dictionary reads under the GIL instead of the lock.
 */
#include "patterns/manager.hpp"

#include "core/constants.hpp"
#include "support/binding.hpp"
#include "support/capi.hpp"
#include "support/gil.hpp"
#include "support/guard.hpp"
#include "support/lock.hpp"
#include "support/log.hpp"
#include "support/lookup.hpp"
#include "support/module_tree.hpp"
#include "support/record.hpp"
#include "support/text.hpp"

#include <utility>
#include <vector>

namespace tolvar::patterns {
namespace {

namespace s = tolvar::support;

// The module's own name, used both as the logger origin and as the namespace module_name reads, so
// replacing its Publisher attribute, for instance, changes what later add calls construct.
constexpr const char *kModule = "tolvar.patterns.manager";
constexpr s::Logger kLog(kModule);

using support::text_of;

// A collaborator of this module (endpoint class, manager class, record class),
// looked up in the module's namespace when it is used.
nb::object module_name(const char *name) { return s::module_attr(kModule, name); }

// list(mapping.items()): one step under the GIL, so a reader never sees a
// collection half changed and never waits for the manager's lock.
nb::list snapshot_items(nb::handle mapping) { return s::list_of(mapping.attr("items")()); }

// One lock per manager, made in init_collection. threading.Lock is not reentrant, so nothing run
// while it is held may take it again; this is why forget_member and restore_members are only
// called after the holding scope has ended.
nb::object new_lock() { return nb::module_::import_("threading").attr("Lock")(); }

// Names on the reading paths (publish, get, get_latest, call).
const s::InternedName kGet("get");
const s::InternedName kPublish("publish");
const s::InternedName kGetLatest("get_latest");
const s::InternedName kCall("call");
const s::InternedName kPublishersDict("_publishers");
const s::InternedName kSubscribersDict("_subscribers");
const s::InternedName kClientsDict("_clients");
const s::InternedName kTimeout("timeout");
const s::InternedName kPublisherManager("publishers");    // of the communication manager
const s::InternedName kSubscriberManager("subscribers");  // of the communication manager
// Keyword names tuple for call_method_kw: with it the last argument in service_manager_call goes
// to call as timeout=, and the arguments before it go positionally. Filled once by define_manager
// and kept for the process.
s::ProcessLifetimeRef g_timeout_keyword;  // ("timeout",)

// members.get(key): a plain dictionary is read in one step under the GIL.
nb::object member_of(nb::handle self, nb::handle collection, nb::handle key) {
    nb::object members = s::attr_of(self, collection);
    // An exact dict is read with PyDict_GetItemWithError, whose borrowed result is taken with
    // borrow. Null with no error set means the key is absent and gives None, while an error such
    // as an unhashable key is raised. Any other mapping, a dict subclass included, goes through
    // its own get.
    if (PyDict_CheckExact(members.ptr())) {
        PyObject *found = PyDict_GetItemWithError(members.ptr(), key.ptr());
        if (!found && PyErr_Occurred())
            throw nb::python_error();
        return found ? nb::borrow(found) : nb::none();
    }
    return s::call_method(members, kGet, key);
}

// --- the shape the three collection managers share ---------------------------
//
// Writers (add, remove, shutdown) take the manager's `_lock`, a threading.Lock,
// since member construction runs Python code under it. Members are shut down
// after they have been taken out of the collection and the lock is released:
// undeclaring waits for the member's callbacks in flight, and such a callback
// may itself call this manager.

struct MemberTexts {
    const char *exists_before;   // + name + exists_after, warning
    const char *exists_after;
    const char *added_before;    // + name + "'", debug
    const char *removed_before;  // + name + "'", debug
    s::LogOrigin add, remove;    // the manager's methods
};

constexpr MemberTexts kPublisherTexts{"Publisher for '", "' already exists", "Added publisher for '",
                                      "Removed publisher for '", kLog.in("add"), kLog.in("remove")};
constexpr MemberTexts kSubscriberTexts{"Subscriber for '", "' already exists", "Added subscriber for '",
                                       "Removed subscriber for '", kLog.in("add"), kLog.in("remove")};
// Service and client texts log under the add_service, remove_service, add_client and remove_client
// origins rather than add and remove.
constexpr MemberTexts kServiceTexts{"Service '", "' already exists", "Added service '", "Removed service '",
                                    kLog.in("add_service"), kLog.in("remove_service")};
constexpr MemberTexts kClientTexts{"Client for '", "' already exists", "Added client for '",
                                   "Removed client for '", kLog.in("add_client"), kLog.in("remove_client")};

// Takes `member`, just made, out of `collection` again and shuts it down,
// once the lock is released; a failure of either is dropped for the one in
// flight.
void forget_member(nb::handle self, const char *collection, nb::handle name, nb::handle member) {
    // The entry is popped only while it is still this member, so a member another thread stored
    // under the same name meanwhile stays. Every exception is swallowed after pass_forced_unwind,
    // so add_member's own exception is the one that propagates.
    try {
        {
            s::LockHold guard(self.attr("_lock"));
            nb::object members = self.attr(collection);
            if (members.attr("get")(name).is(member))
                members.attr("pop")(name);
        }
        s::call_user(member.attr("shutdown"));
    } catch (...) {
        s::pass_forced_unwind();
    }
}

// Returns the member held under `name`, or the one `create()` makes, stored.
// Should anything fail once the member is made (its log record's sink may run
// a signal's handler, which raises KeyboardInterrupt), the member is taken out
// and shut down before the exception goes on: the caller never received it.
template <class Create>
nb::object add_member(nb::handle self, const char *collection, nb::handle name, const MemberTexts &texts,
                      Create &&create) {
    // Declared outside the try so the handler can tell whether create() got as far as making a
    // member.
    nb::object member;
    try {
        s::LockHold guard(self.attr("_lock"));
        nb::object members = self.attr(collection);
        // An existing name wins: its member is returned, and the arguments of this call,
        // serializer or callback for instance, are not used.
        if (s::contains(members, name)) {
            s::log(texts.add, s::Level::Warning, texts.exists_before + text_of(name) + texts.exists_after);
            return members[name];
        }
        // The constructor runs under the lock, so two threads adding the same name build only one
        // member; the second finds it at the contains check.
        member = create();
        members[name] = member;
        s::log(texts.add, s::Level::Debug, texts.added_before + text_of(name) + "'");
        return member;
    } catch (...) {
        s::pass_forced_unwind();
        // LockHold, declared in the try block, has already released the lock here, since C++
        // destroys it before the handler runs; forget_member can therefore take the lock again.
        if (member.is_valid())
            forget_member(self, collection, name, member);
        throw;
    }
}

// Puts members back whose shutdown did not complete, unless their names were
// taken meanwhile.
void restore_members(nb::handle self, const char *collection, const std::vector<std::pair<nb::object, nb::object>> &rest) {
    s::LockHold guard(self.attr("_lock"));
    nb::object members = self.attr(collection);
    // setdefault keeps whatever holds the name now. If another add stored 'a' while the old 'a'
    // was being shut down, the new one stays and the old one is not put back.
    for (const auto &[name, member] : rest)
        members.attr("setdefault")(name, member);
}

// Takes the member out under the lock, then shuts it down (when it has a
// shutdown) without the lock.
void remove_member(nb::handle self, const char *collection, nb::handle name, const MemberTexts &texts,
                   bool shut_down) {
    nb::object member;
    {
        s::LockHold guard(self.attr("_lock"));
        nb::object members = self.attr(collection);
        // An unknown name is no error: nothing happens and nothing is logged.
        if (!s::contains(members, name))
            return;
        member = members.attr("pop")(name);
    }
    // The client collection passes false: a removed client is dropped from the dict without any
    // shutdown call.
    if (shut_down) {
        try {
            member.attr("shutdown")();
        } catch (...) {
            s::pass_forced_unwind();
            // The member goes back under its name, unless the name was taken meanwhile, and the
            // exception propagates without the removal being logged.
            restore_members(self, collection, {{nb::borrow(name), member}});
            throw;
        }
    }
    s::log(texts.remove, s::Level::Debug, texts.removed_before + text_of(name) + "'");
}

// Empties `collection` under the lock and returns its entries in order.
std::vector<std::pair<nb::object, nb::object>> take_all(nb::handle self, const char *collection) {
    // Called only with the manager's lock held. The snapshot fixes the entries in insertion order
    // before clear, so shutdown runs in the order members were added.
    nb::list entries = snapshot_items(self.attr(collection));
    self.attr(collection).attr("clear")();
    std::vector<std::pair<nb::object, nb::object>> taken;
    taken.reserve(entries.size());
    for (nb::handle entry : entries)
        taken.emplace_back(entry[0], entry[1]);
    return taken;
}

// Shuts the members down in order; a failure puts the failing member and the
// ones after it back and propagates.
void shut_down_members(nb::handle self, const char *collection,
                       const std::vector<std::pair<nb::object, nb::object>> &taken) {
    // Example: with a, b and c taken and b failing, a stays shut down and out, while b and c go
    // back through restore_members and b's exception reaches the caller.
    for (std::size_t i = 0; i < taken.size(); ++i) {
        try {
            taken[i].second.attr("shutdown")();
        } catch (...) {
            s::pass_forced_unwind();
            restore_members(self, collection, {taken.begin() + static_cast<std::ptrdiff_t>(i), taken.end()});
            throw;
        }
    }
}

// The collection is emptied in one locked step, so an add made during the shutdown lands in the
// emptied dict and is not shut down by this call.
void shutdown_collection(nb::handle self, const char *collection, const char *done) {
    std::vector<std::pair<nb::object, nb::object>> taken;
    {
        s::LockHold guard(self.attr("_lock"));
        taken = take_all(self, collection);
    }
    shut_down_members(self, collection, taken);
    // Logged only when every member shut down; a failure has already propagated from
    // shut_down_members.
    kLog.info("shutdown", done);
}

// Iterates a snapshot, so members added or removed meanwhile do not break the loop. An exception
// from any member's get_stats propagates, and no partial dict is returned.
nb::dict member_stats(nb::handle members) {
    nb::dict stats;
    for (nb::handle entry : snapshot_items(members))
        stats[entry[0]] = entry[1].attr("get_stats")();
    return stats;
}

// add_many: texts as bare topics, enabled TopicConfig records through `add_fields`.
template <class AddFields>
void add_many(nb::handle self, nb::handle topics, AddFields &&add_fields) {
    // Looked up once per call, as is self.add, which dispatches through Python so that a
    // subclass's add is used.
    nb::object record_class = module_name("TopicConfig");
    nb::object add = self.attr("add");
    for (nb::handle item : topics) {
        // PyUnicode_Check also accepts str subclasses. A TopicConfig whose enabled is falsy, and
        // any item of another type, is skipped without a log.
        if (PyUnicode_Check(item.ptr())) {
            add(item);
        } else if (nb::isinstance(item, record_class) && s::is_true(item.attr("enabled"))) {
            add_fields(add, item);
        }
    }
}

void init_collection(nb::handle self, nb::handle config, std::initializer_list<const char *> collections,
                     const char *initialized) {
    // The same config object is kept and handed to every member this manager constructs.
    self.attr("_config") = config;
    for (const char *c : collections)
        self.attr(c) = nb::dict();
    self.attr("_lock") = new_lock();
    kLog.info("__init__", initialized);
}

// __enter__ returns the manager itself, so `with PublisherManager() as m` binds m to it.
nb::object enter_self(nb::handle self) { return nb::borrow(self); }

// __exit__ shuts the manager down whatever happened in the with body and returns None, so an
// exception from the body propagates, and one raised by shutdown replaces it.
void exit_shutdown(nb::handle self, nb::handle, nb::handle, nb::handle) { self.attr("shutdown")(); }

void add_context_manager(nb::dict &ns) {
    ns["__enter__"] = s::method("__enter__", &enter_self);
    ns["__exit__"] = s::method("__exit__", &exit_shutdown, "exc_type"_a.none(), "exc_val"_a.none(), "exc_tb"_a.none());
}

// --- PublisherManager --------------------------------------------------------

void publisher_manager_init(nb::handle self, nb::handle config) {
    init_collection(self, config, {"_publishers"}, "PublisherManager initialized");
}

nb::object publisher_manager_add(nb::handle self, nb::handle topic, nb::handle serializer, nb::handle qos) {
    // Members are constructed by keyword with the manager's config; an unset serializer reaches
    // Publisher as the UNSET marker itself.
    return add_member(self, "_publishers", topic, kPublisherTexts, [&] {
        return module_name("Publisher")("topic"_a = topic, "serializer"_a = serializer,
                                        "config"_a = self.attr("_config"), "qos"_a = qos);
    });
}

void publisher_manager_add_many(nb::handle self, nb::handle topics) {
    add_many(self, topics, [](nb::handle add, nb::handle record) {
        // A record's fields go positionally to add, in its topic, serializer, qos order.
        add(record.attr("topic"), record.attr("serializer"), record.attr("qos"));
    });
}

void publisher_manager_remove(nb::handle self, nb::handle topic) {
    remove_member(self, "_publishers", topic, kPublisherTexts, true);
}

nb::object publisher_manager_get(nb::handle self, nb::handle topic) {
    return member_of(self, kPublishersDict, topic);
}

bool publisher_manager_publish(nb::handle self, nb::handle topic, nb::handle message) {
    // Looked up through self.get, so an overriding get in a subclass is honoured.
    nb::object publisher = s::call_method(self, kGet, topic);
    // With no publisher the result is a warning and False. An exception from the publisher's
    // publish is not caught and propagates.
    if (publisher.is_none()) {
        kLog.warning("publish", "No publisher for topic '" + text_of(topic) + "'");
        return false;
    }
    s::call_method(publisher, kPublish, message);
    return true;
}

void publisher_manager_publish_all(nb::handle self, nb::handle message) {
    // The values are copied into a list first, so an add or remove on another thread cannot
    // disturb the loop.
    nb::object values = self.attr("_publishers").attr("values")();
    nb::list publishers = s::list_of(values);
    for (nb::handle publisher : publishers)
        s::call_guarded([&] { s::call_method(publisher, kPublish, message); }, kLog.in("publish_all"),
                        [&] { return "Error publishing to '" + text_of(publisher.attr("topic")) + "': "; });
}

// A new list of the topic names, in insertion order.
nb::list publisher_manager_topics(nb::handle self) { return s::list_of(self.attr("_publishers")); }

nb::dict publisher_manager_stats(nb::handle self) { return member_stats(self.attr("_publishers")); }

void publisher_manager_shutdown(nb::handle self) {
    shutdown_collection(self, "_publishers", "PublisherManager shutdown");
}

void define_publisher_manager(nb::module_ &m, nb::handle unset) {
    nb::dict ns;
    ns["__doc__"] = "A dynamic collection of standalone publishers by topic.";
    ns["__init__"] = s::method("__init__", &publisher_manager_init, "config"_a.none() = nb::none());
    // UNSET, not None, is the serializer default, so a None given by the caller reaches Publisher
    // distinct from an argument left out.
    ns["add"] = s::method("add", &publisher_manager_add, "topic"_a.none(), "serializer"_a.none() = unset,
                          "qos"_a.none() = nb::none(), "The publisher held under `topic`, created when there is none.");
    ns["add_many"] = s::method("add_many", &publisher_manager_add_many, "topics"_a.none(),
                               "Adds each topic text and each enabled TopicConfig; skips anything else.");
    ns["remove"] = s::method("remove", &publisher_manager_remove, "topic"_a.none());
    ns["get"] = s::method("get", &publisher_manager_get, "topic"_a.none());
    ns["publish"] = s::method("publish", &publisher_manager_publish, "topic"_a.none(), "message"_a.none(),
                              "True when a publisher holds `topic` and published.");
    ns["publish_all"] = s::method("publish_all", &publisher_manager_publish_all, "message"_a.none(),
                                  "Publishes `message` on every topic; a failing publisher is logged and skipped.");
    ns["get_topics"] = s::method("get_topics", &publisher_manager_topics);
    ns["get_stats"] = s::method("get_stats", &publisher_manager_stats);
    ns["shutdown"] = s::method("shutdown", &publisher_manager_shutdown);
    add_context_manager(ns);
    s::make_class(m, "PublisherManager", ns);
}

// --- SubscriberManager -------------------------------------------------------

void subscriber_manager_init(nb::handle self, nb::handle config) {
    init_collection(self, config, {"_subscribers"}, "SubscriberManager initialized");
}

nb::object subscriber_manager_add(nb::handle self, nb::handle topic, nb::handle callback, nb::handle deserializer,
                                  nb::handle buffer_size) {
    // Subscriber gets the manager's config and buffer_size, which is 1 unless given.
    return add_member(self, "_subscribers", topic, kSubscriberTexts, [&] {
        return module_name("Subscriber")("topic"_a = topic, "callback"_a = callback, "deserializer"_a = deserializer,
                                         "config"_a = self.attr("_config"), "buffer_size"_a = buffer_size);
    });
}

void subscriber_manager_add_many(nb::handle self, nb::handle topics) {
    add_many(self, topics, [](nb::handle add, nb::handle record) {
        // Positional, matching add's order: topic, callback, deserializer, buffer_size.
        add(record.attr("topic"), record.attr("callback"), record.attr("deserializer"), record.attr("buffer_size"));
    });
}

void subscriber_manager_remove(nb::handle self, nb::handle topic) {
    remove_member(self, "_subscribers", topic, kSubscriberTexts, true);
}

nb::object subscriber_manager_get(nb::handle self, nb::handle topic) {
    return member_of(self, kSubscribersDict, topic);
}

nb::object subscriber_manager_get_latest(nb::handle self, nb::handle topic) {
    // Goes through self.get, like publish. The result is None when no subscriber holds the topic,
    // otherwise whatever the subscriber's get_latest returns, None included.
    nb::object subscriber = s::call_method(self, kGet, topic);
    if (subscriber.is_none())
        return nb::none();
    return s::call_method(subscriber, kGetLatest);
}

nb::dict subscriber_manager_all_latest(nb::handle self) {
    nb::dict latest;
    // A snapshot of the items. A topic whose latest message is None is left out of the result
    // rather than mapped to None.
    for (nb::handle entry : snapshot_items(self.attr("_subscribers"))) {
        nb::object message = entry[1].attr("get_latest")();
        if (!message.is_none())
            latest[entry[0]] = message;
    }
    return latest;
}

nb::object subscriber_manager_wait_for_message(nb::handle self, nb::handle topic, nb::handle timeout) {
    // Also goes through self.get. With no subscriber it returns None at once; otherwise the
    // timeout, 5.0 by default, is passed to the subscriber's wait_for_message.
    nb::object subscriber = self.attr("get")(topic);
    if (subscriber.is_none())
        return nb::none();
    return subscriber.attr("wait_for_message")(timeout);
}

nb::list subscriber_manager_topics(nb::handle self) { return s::list_of(self.attr("_subscribers")); }

nb::dict subscriber_manager_stats(nb::handle self) { return member_stats(self.attr("_subscribers")); }

void subscriber_manager_shutdown(nb::handle self) {
    shutdown_collection(self, "_subscribers", "SubscriberManager shutdown");
}

void define_subscriber_manager(nb::module_ &m, nb::handle unset) {
    nb::dict ns;
    ns["__doc__"] = "A dynamic collection of standalone subscribers by topic.";
    ns["__init__"] = s::method("__init__", &subscriber_manager_init, "config"_a.none() = nb::none());
    ns["add"] = s::method("add", &subscriber_manager_add, "topic"_a.none(), "callback"_a.none() = nb::none(),
                          "deserializer"_a.none() = unset, "buffer_size"_a.none() = 1,
                          "The subscriber held under `topic`, created when there is none.");
    ns["add_many"] = s::method("add_many", &subscriber_manager_add_many, "topics"_a.none(),
                               "Adds each topic text and each enabled TopicConfig; skips anything else.");
    ns["remove"] = s::method("remove", &subscriber_manager_remove, "topic"_a.none());
    ns["get"] = s::method("get", &subscriber_manager_get, "topic"_a.none());
    ns["get_latest"] = s::method("get_latest", &subscriber_manager_get_latest, "topic"_a.none());
    ns["get_all_latest"] = s::method("get_all_latest", &subscriber_manager_all_latest,
                                     "Latest message by topic, for the topics that have one.");
    ns["wait_for_message"] = s::method("wait_for_message", &subscriber_manager_wait_for_message, "topic"_a.none(),
                                       "timeout"_a.none() = 5.0);
    ns["get_topics"] = s::method("get_topics", &subscriber_manager_topics);
    ns["get_stats"] = s::method("get_stats", &subscriber_manager_stats);
    ns["shutdown"] = s::method("shutdown", &subscriber_manager_shutdown);
    add_context_manager(ns);
    s::make_class(m, "SubscriberManager", ns);
}

// --- ServiceManager ----------------------------------------------------------

void service_manager_init(nb::handle self, nb::handle config) {
    // Services and clients sit in two dicts under one lock.
    init_collection(self, config, {"_services", "_clients"}, "ServiceManager initialized");
}

nb::object service_manager_add_service(nb::handle self, nb::handle name, nb::handle handler,
                                       nb::handle request_deserializer, nb::handle response_serializer) {
    return add_member(self, "_services", name, kServiceTexts, [&] {
        return module_name("Service")("service_name"_a = name, "handler"_a = handler,
                                      "request_deserializer"_a = request_deserializer,
                                      "response_serializer"_a = response_serializer,
                                      "config"_a = self.attr("_config"));
    });
}

nb::object service_manager_add_client(nb::handle self, nb::handle name, nb::handle request_serializer,
                                      nb::handle response_deserializer, nb::handle timeout) {
    // Clients go in their own dict, so a service and a client may share a name.
    return add_member(self, "_clients", name, kClientTexts, [&] {
        return module_name("ServiceClient")("service_name"_a = name, "request_serializer"_a = request_serializer,
                                            "response_deserializer"_a = response_deserializer,
                                            "timeout"_a = timeout, "config"_a = self.attr("_config"));
    });
}

void service_manager_remove_service(nb::handle self, nb::handle name) {
    remove_member(self, "_services", name, kServiceTexts, true);
}

void service_manager_remove_client(nb::handle self, nb::handle name) {
    remove_member(self, "_clients", name, kClientTexts, false);
}

nb::object service_manager_call(nb::handle self, nb::handle service_name, nb::handle request, nb::handle timeout) {
    // A kept client is read from _clients in one step, without the lock.
    nb::object client = member_of(self, kClientsDict, service_name);
    if (client.is_none()) {
        // Example: timeout None or 0 builds the one-off client with 5.0, while timeout 2.5 builds
        // it with 2.5. In every case call itself still receives the given timeout, None or 0
        // included. The one-off client is not stored.
        nb::object one_off_timeout = s::is_true(timeout) ? nb::borrow(timeout) : nb::object(nb::float_(5.0));
        client = module_name("ServiceClient")(service_name, "config"_a = self.attr("_config"),
                                              "timeout"_a = one_off_timeout);
    }
    // request goes positionally and timeout as a keyword, through g_timeout_keyword.
    return s::call_method_kw(client, kCall, g_timeout_keyword.get(), request, timeout);
}

nb::list service_manager_service_names(nb::handle self) { return s::list_of(self.attr("_services")); }

nb::list service_manager_client_names(nb::handle self) { return s::list_of(self.attr("_clients")); }

// Nested by collection: {"services": {name: stats}, "clients": {name: stats}}.
nb::dict service_manager_stats(nb::handle self) {
    nb::dict stats;
    stats["services"] = member_stats(self.attr("_services"));
    stats["clients"] = member_stats(self.attr("_clients"));
    return stats;
}

void service_manager_shutdown(nb::handle self) {
    std::vector<std::pair<nb::object, nb::object>> services, clients;
    {
        // Both dicts are emptied in one locked step, so no add can land between them.
        s::LockHold guard(self.attr("_lock"));
        services = take_all(self, "_services");
        clients = take_all(self, "_clients");
    }
    // Only services are shut down. Clients are never shut down: they are put back if a service
    // fails and otherwise dropped.
    try {
        shut_down_members(self, "_services", services);
    } catch (...) {
        s::pass_forced_unwind();
        restore_members(self, "_clients", clients);
        throw;
    }
    kLog.info("shutdown", "ServiceManager shutdown");
}

void define_service_manager(nb::module_ &m, nb::handle unset) {
    nb::dict ns;
    ns["__doc__"] = "Services served and service clients kept, each by service name.";
    ns["__init__"] = s::method("__init__", &service_manager_init, "config"_a.none() = nb::none());
    ns["add_service"] = s::method("add_service", &service_manager_add_service, "name"_a.none(), "handler"_a.none(),
                                  "request_deserializer"_a.none() = unset, "response_serializer"_a.none() = unset);
    ns["add_client"] = s::method("add_client", &service_manager_add_client, "name"_a.none(),
                                 "request_serializer"_a.none() = unset, "response_deserializer"_a.none() = unset,
                                 "timeout"_a.none() = 5.0);
    ns["remove_service"] = s::method("remove_service", &service_manager_remove_service, "name"_a.none());
    ns["remove_client"] = s::method("remove_client", &service_manager_remove_client, "name"_a.none());
    // request and timeout default to None and reach ServiceManager.call unchanged.
    ns["call"] = s::method("call", &service_manager_call, "service_name"_a.none(), "request"_a.none() = nb::none(),
                           "timeout"_a.none() = nb::none(),
                           "Calls the service through the kept client of that name, or a one-off client.");
    ns["get_service_names"] = s::method("get_service_names", &service_manager_service_names);
    ns["get_client_names"] = s::method("get_client_names", &service_manager_client_names);
    ns["get_stats"] = s::method("get_stats", &service_manager_stats);
    ns["shutdown"] = s::method("shutdown", &service_manager_shutdown);
    add_context_manager(ns);
    s::make_class(m, "ServiceManager", ns);
}

// --- CommunicationManager ----------------------------------------------------

nb::object forward(nb::handle target, nb::args args, nb::kwargs kwargs) {
    // Calls target(*args, **kwargs) directly. The new reference is stolen, and a null result
    // raises the pending Python error.
    PyObject *r = PyObject_Call(target.ptr(), args.ptr(), kwargs.ptr());
    if (!r)
        throw nb::python_error();
    return nb::steal(r);
}

void communication_manager_init(nb::handle self, nb::handle config) {
    // Each sub-manager is built with the same config object, through the class names the module
    // holds at this moment.
    self.attr("publishers") = module_name("PublisherManager")(config);
    self.attr("subscribers") = module_name("SubscriberManager")(config);
    self.attr("services") = module_name("ServiceManager")(config);
    kLog.info("__init__", "CommunicationManager initialized");
}

// The add_* methods take any arguments and forward them, so their signature and defaults are those
// of the sub-manager's method.
nb::object communication_manager_add_publisher(nb::handle self, nb::args args, nb::kwargs kwargs) {
    return forward(self.attr("publishers").attr("add"), args, kwargs);
}

nb::object communication_manager_add_subscriber(nb::handle self, nb::args args, nb::kwargs kwargs) {
    return forward(self.attr("subscribers").attr("add"), args, kwargs);
}

nb::object communication_manager_add_service(nb::handle self, nb::args args, nb::kwargs kwargs) {
    return forward(self.attr("services").attr("add_service"), args, kwargs);
}

nb::object communication_manager_add_service_client(nb::handle self, nb::args args, nb::kwargs kwargs) {
    return forward(self.attr("services").attr("add_client"), args, kwargs);
}

nb::object communication_manager_publish(nb::handle self, nb::handle topic, nb::handle message) {
    // publish and get_latest use interned names and attr_of on this frequent path. The result is
    // the sub-manager's own, True or False for publish.
    return s::call_method(s::attr_of(self, kPublisherManager), kPublish, topic, message);
}

nb::object communication_manager_get_latest(nb::handle self, nb::handle topic) {
    return s::call_method(s::attr_of(self, kSubscriberManager), kGetLatest, topic);
}

nb::object communication_manager_call_service(nb::handle self, nb::handle service_name, nb::handle request,
                                              nb::handle timeout) {
    // service_name, request and timeout go positionally to ServiceManager.call.
    return self.attr("services").attr("call")(service_name, request, timeout);
}

nb::dict communication_manager_stats(nb::handle self) {
    nb::dict stats;
    // Each key holds that sub-manager's own get_stats, so "services" here holds the services and
    // clients split again.
    stats["publishers"] = self.attr("publishers").attr("get_stats")();
    stats["subscribers"] = self.attr("subscribers").attr("get_stats")();
    stats["services"] = self.attr("services").attr("get_stats")();
    return stats;
}

void communication_manager_shutdown(nb::handle self) {
    // Publishers first, then subscribers, then services. An exception from one stops the rest and
    // skips the log below.
    self.attr("publishers").attr("shutdown")();
    self.attr("subscribers").attr("shutdown")();
    self.attr("services").attr("shutdown")();
    kLog.info("shutdown", "CommunicationManager shutdown");
}

void define_communication_manager(nb::module_ &m) {
    nb::dict ns;
    ns["__doc__"] =
        "One publisher manager, one subscriber manager and one service manager built from the same "
        "configuration, with their common operations in one place.";
    ns["__init__"] = s::method("__init__", &communication_manager_init, "config"_a.none() = nb::none());
    ns["add_publisher"] = s::method("add_publisher", &communication_manager_add_publisher);
    ns["add_subscriber"] = s::method("add_subscriber", &communication_manager_add_subscriber);
    ns["add_service"] = s::method("add_service", &communication_manager_add_service);
    ns["add_service_client"] = s::method("add_service_client", &communication_manager_add_service_client);
    ns["publish"] = s::method("publish", &communication_manager_publish, "topic"_a.none(), "message"_a.none());
    ns["get_latest"] = s::method("get_latest", &communication_manager_get_latest, "topic"_a.none());
    ns["call_service"] = s::method("call_service", &communication_manager_call_service, "service_name"_a.none(),
                                   "request"_a.none() = nb::none(), "timeout"_a.none() = nb::none());
    ns["get_stats"] = s::method("get_stats", &communication_manager_stats);
    ns["shutdown"] = s::method("shutdown", &communication_manager_shutdown);
    add_context_manager(ns);
    s::make_class(m, "CommunicationManager", ns);
}

// --- records -----------------------------------------------------------------

void define_records(nb::module_ &m, nb::handle unset) {
    nb::module_ typing = nb::module_::import_("typing");
    nb::module_ builtins = nb::module_::import_("builtins");
    nb::object any = typing.attr("Any");
    nb::object optional_callable = typing.attr("Optional")[typing.attr("Callable")];
    nb::object qos_type = typing.attr("Dict")[nb::make_tuple(builtins.attr("str"), any)];
    // u is the same UNSET marker the managers use as defaults, so a record's unset serializer
    // passes through add_many and add unchanged.
    nb::object u = nb::borrow(unset);

    nb::dict topic_ns;
    topic_ns["__doc__"] = "Configuration for a topic.";
    // One TopicConfig serves both directions: add_many reads serializer and qos for publishers,
    // and callback, deserializer and buffer_size for subscribers.
    s::make_record(m, "TopicConfig",
                   {{"topic", builtins.attr("str")},
                    {"callback", optional_callable, nb::none()},
                    {"serializer", any, u},
                    {"deserializer", any, u},
                    {"buffer_size", builtins.attr("int"), nb::int_(1)},
                    {"qos", qos_type, nb::object(), builtins.attr("dict")},
                    {"enabled", builtins.attr("bool"), nb::bool_(true)}},
                   topic_ns);

    nb::dict service_ns;
    service_ns["__doc__"] = "Configuration for a service.";
    // The timeout default of 5.0 matches add_client's default.
    s::make_record(m, "ServiceConfig",
                   {{"name", builtins.attr("str")},
                    {"handler", optional_callable, nb::none()},
                    {"request_serializer", any, u},
                    {"request_deserializer", any, u},
                    {"response_serializer", any, u},
                    {"response_deserializer", any, u},
                    {"timeout", builtins.attr("float"), nb::float_(5.0)},
                    {"enabled", builtins.attr("bool"), nb::bool_(true)}},
                   service_ns);
}

}  // namespace

void define_manager(nb::module_ &m) {
    m.attr("__doc__") = "Manager classes for handling multiple publishers, subscribers, and services.";
    m.attr("threading") = nb::module_::import_("threading");
    m.attr("logger") = nb::module_::import_("loguru").attr("logger");
    // Binds the endpoint classes into this module, where module_name finds them at each use; they
    // must be in place before any manager constructs a member.
    s::bind_from(m, "tolvar.api.publisher", {"Publisher"});
    s::bind_from(m, "tolvar.api.subscriber", {"Subscriber"});
    s::bind_from(m, "tolvar.api.service", {"Service", "ServiceClient"});
    s::bind_from(m, "tolvar.core.config", {"ZenohConfig"});
    s::bind_from(m, "tolvar.core.constants", {"UNSET"});
    // The UNSET object, shared by the record defaults and the method defaults below.
    nb::handle unset = core::unset();
    // Filled on the first definition only; a later call keeps the tuple already held for the
    // process.
    if (!g_timeout_keyword.ptr)
        g_timeout_keyword.set(nb::make_tuple(nb::handle(kTimeout)));

    // Records come first, then the managers. CommunicationManager needs no UNSET, since its add
    // methods forward whatever they are given.
    define_records(m, unset);
    define_publisher_manager(m, unset);
    define_subscriber_manager(m, unset);
    define_service_manager(m, unset);
    define_communication_manager(m);
}

}  // namespace tolvar::patterns
