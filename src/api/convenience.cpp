// tolvar.api.convenience: one communication act per call over the shared
// session. Every endpoint class and `subscribe_once` is a global of this
// module, read at the moment of the call.
#include "api/convenience.hpp"

#include "core/constants.hpp"
#include "core/session.hpp"
#include "support/binding.hpp"
#include "support/capi.hpp"
#include "support/exit.hpp"
#include "support/guard.hpp"
#include "support/module_tree.hpp"

namespace tolvar::api {

namespace {

namespace s = tolvar::support;

s::ProcessLifetimeRef g_module;  // tolvar.api.convenience

nb::object global(const char *name) { return g_module.get().attr(name); }

// A one-off endpoint registers under its name, replacing whatever endpoint
// was registered there, and its shutdown removes that entry again. The entry
// it displaced is put back afterwards, unless another endpoint has taken the
// name in the meantime, so a one-call publish or wait never drops a live
// publisher or subscriber from the registry. One-call functions running at
// the same time on one name share one record of the displaced entry, and the
// last of them to finish puts it back: none of them mistakes another's
// one-off endpoint for the entry to keep.
s::ProcessLifetimeRef g_displaced;  // {(registry, name): [displaced entry, users]}

class KeepRegistered {
public:
    KeepRegistered(core::Registry registry, nb::handle name)
        : registry_(core::names_of(registry).field), key_(nb::make_tuple(registry_, name)) {
        nb::dict displaced = nb::borrow<nb::dict>(g_displaced.get());
        if (displaced.contains(key_)) {
            nb::list record = nb::borrow<nb::list>(displaced[key_]);
            record[1] = record[1] + nb::int_(1);
            return;
        }
        nb::object previous = core::get_session_manager().attr(registry_).attr("get")(name);
        nb::list record;
        record.append(previous);
        record.append(1);
        displaced[key_] = record;
    }

    void restore() {
        nb::dict displaced = nb::borrow<nb::dict>(g_displaced.get());
        nb::list record = nb::borrow<nb::list>(displaced[key_]);
        if (nb::cast<long>(record[1]) > 1) {
            record[1] = record[1] - nb::int_(1);
            return;
        }
        nb::del(displaced[key_]);
        nb::object previous = record[0];
        if (!previous.is_none())
            core::get_session_manager().attr(registry_).attr("setdefault")(key_[1], previous);
    }

private:
    const char *registry_;
    nb::tuple key_;
};

// Creates a one-off endpoint registered under `name` in `registry`, runs
// `use(endpoint)`, then shuts the endpoint down and puts back the entry it
// displaced, also when `use` raises.
template <class Create, class Use>
nb::object use_once(core::Registry registry, nb::handle name, Create &&create, Use &&use) {
    KeepRegistered kept(registry, name);
    nb::object endpoint;
    try {
        endpoint = create();
    } catch (...) {
        support::pass_forced_unwind();
        kept.restore();
        throw;
    }
    nb::object result;
    try {
        result = use(endpoint);
    } catch (...) {
        support::pass_forced_unwind();
        endpoint.attr("shutdown")();
        kept.restore();
        throw;
    }
    endpoint.attr("shutdown")();
    kept.restore();
    return result;
}

void publish(nb::handle topic, nb::handle message, nb::handle config, nb::handle serializer) {
    if (support::exiting())
        return;  // dropped, as a publisher's own publish drops it
    use_once(
        core::Registry::Publishers, topic,
        [&] { return global("Publisher")(topic, "config"_a = config, "serializer"_a = serializer); },
        [&](nb::handle publisher) { return publisher.attr("publish")(message); });
}

nb::object subscribe(nb::handle topic, nb::handle callback, nb::handle config, nb::handle deserializer) {
    return global("Subscriber")(topic, "callback"_a = callback, "config"_a = config,
                                "deserializer"_a = deserializer);
}

nb::object subscribe_once(nb::handle topic, nb::handle timeout, nb::handle config, nb::handle deserializer) {
    if (support::exiting())
        return nb::none();  // nothing arrives any more
    return use_once(
        core::Registry::Subscribers, topic,
        [&] { return global("Subscriber")(topic, "config"_a = config, "deserializer"_a = deserializer); },
        [&](nb::handle subscriber) { return subscriber.attr("wait_for_message")("timeout"_a = timeout); });
}

nb::object wait_once(nb::handle topic, nb::handle timeout, nb::handle config, nb::handle deserializer) {
    return global("subscribe_once")(topic, "timeout"_a = timeout, "config"_a = config,
                                    "deserializer"_a = deserializer);
}

nb::object call_service(nb::handle service_name, nb::handle request, nb::handle timeout, nb::handle config,
                        nb::handle request_serializer, nb::handle response_deserializer) {
    if (support::exiting())
        return nb::none();  // as a call that nobody answered
    nb::object client = global("ServiceClient")(service_name, "timeout"_a = timeout, "config"_a = config,
                                                "request_serializer"_a = request_serializer,
                                                "response_deserializer"_a = response_deserializer);
    return client.attr("call")(request);
}

nb::object serve(nb::handle service_name, nb::handle handler, nb::handle config,
                 nb::handle request_deserializer, nb::handle response_serializer) {
    return global("Service")(service_name, "handler"_a = handler, "config"_a = config,
                             "request_deserializer"_a = request_deserializer,
                             "response_serializer"_a = response_serializer);
}

}  // namespace

void define_convenience(nb::module_ &m) {
    g_module.set(m);
    if (!g_displaced.ptr)
        g_displaced.set(nb::dict());
    nb::module_ typing = nb::module_::import_("typing");
    for (const char *name : {"Any", "Callable", "Optional", "Union"})
        m.attr(name) = typing.attr(name);
    m.attr("Path") = nb::module_::import_("pathlib").attr("Path");
    support::bind_from(m, "tolvar.api.publisher", {"Publisher"});
    support::bind_from(m, "tolvar.api.subscriber", {"Subscriber"});
    support::bind_from(m, "tolvar.api.service", {"Service", "ServiceClient"});
    support::bind_from(m, "tolvar.core.config", {"ZenohConfig"});
    support::bind_from(m, "tolvar.core.constants", {"UNSET"});

    nb::handle unset = core::unset();
    support::def(m, "publish", &publish,
                 "topic"_a.none(), "message"_a.none(), "config"_a.none() = nb::none(), "serializer"_a.none() = unset,
                 "Publishes one message on `topic` through a publisher that lives only for this call.");
    support::def(m, "subscribe", &subscribe,
                 "topic"_a.none(), "callback"_a.none(), "config"_a.none() = nb::none(),
                 "deserializer"_a.none() = unset,
                 "A live standalone Subscriber calling `callback`; the caller shuts it down.");
    support::def(m, "subscribe_once", &subscribe_once,
                 "topic"_a.none(), "timeout"_a.none() = 5.0, "config"_a.none() = nb::none(),
                 "deserializer"_a.none() = unset, "The next message on `topic`, or None after `timeout` seconds.");
    support::def(m, "get_latest", &wait_once,
                 "topic"_a.none(), "timeout"_a.none() = 1.0, "config"_a.none() = nb::none(),
                 "deserializer"_a.none() = unset, "subscribe_once with a 1 s time-out.");
    support::def(m, "wait_for_message", &wait_once,
                 "topic"_a.none(), "timeout"_a.none() = 5.0, "config"_a.none() = nb::none(),
                 "deserializer"_a.none() = unset, "subscribe_once with a 5 s time-out.");
    support::def(m, "call_service", &call_service,
                 "service_name"_a.none(), "request"_a.none() = nb::none(), "timeout"_a.none() = 5.0,
                 "config"_a.none() = nb::none(), "request_serializer"_a.none() = unset,
                 "response_deserializer"_a.none() = unset,
                 "Calls the service once; the response, or None (logged) on a time-out or failure.");
    support::def(m, "serve", &serve,
                 "service_name"_a.none(), "handler"_a.none(), "config"_a.none() = nb::none(),
                 "request_deserializer"_a.none() = unset, "response_serializer"_a.none() = unset,
                 "A live standalone Service; the caller shuts it down.");
}

}  // namespace tolvar::api
