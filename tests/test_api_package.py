"""The tolvar.api package: its export list and where its names come from."""

import tolvar.api
import tolvar.api.convenience as convenience
import tolvar.api.publisher as publisher
import tolvar.api.service as service
import tolvar.api.subscriber as subscriber

EXPORTS = ["Publisher", "RateLimitedPublisher", "Subscriber", "BufferedSubscriber", "Service",
           "ServiceClient", "publish", "subscribe", "call_service", "serve", "get_latest",
           "wait_for_message"]


def test_export_list_is_exact_and_bound_to_the_modules_objects():
    assert tolvar.api.__all__ == EXPORTS
    sources = {"Publisher": publisher, "RateLimitedPublisher": publisher, "Subscriber": subscriber,
               "BufferedSubscriber": subscriber, "Service": service, "ServiceClient": service}
    for name in EXPORTS:
        assert getattr(tolvar.api, name) is getattr(sources.get(name, convenience), name)


def test_subscribe_once_lives_only_in_the_convenience_module():
    assert not hasattr(tolvar.api, "subscribe_once")
    assert callable(convenience.subscribe_once)
    assert not hasattr(convenience, "__all__") and not hasattr(service, "__all__")


def test_service_module_collaborators_are_its_globals():
    import tolvar.core.session as session
    import tolvar.serialization as serialization

    assert service.get_session is session.get_session
    assert service.get_session_manager is session.get_session_manager
    assert service.UNSET is tolvar.UNSET
    assert service.serialize_auto is serialization.serialize_auto
    assert service.deserialize_auto is serialization.deserialize_auto
