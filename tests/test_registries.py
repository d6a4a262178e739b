import gc
import threading
import weakref

import pytest

import tolvar


@pytest.fixture
def manager(monkeypatch):
    m = tolvar.get_session_manager()
    for name in ("_publishers", "_subscribers", "_services"):
        monkeypatch.setattr(m, name, {})
    yield m
    for name in ("_publishers", "_subscribers", "_services"):
        getattr(m, name).clear()


class Endpoint:
    def shutdown(self):
        pass


REGISTRIES = [
    ("register_publisher", "unregister_publisher", "_publishers", "Registered publisher for '{}'"),
    ("register_subscriber", "unregister_subscriber", "_subscribers", "Registered subscriber for '{}'"),
    ("register_service", "unregister_service", "_services", "Registered service '{}'"),
]


def test_empty(manager):
    assert manager.get_active_topics() == {"publishers": [], "subscribers": []}
    assert manager.get_active_services() == []
    assert manager.get_stats() == {"publishers": {}, "subscribers": {}, "services": {}}
    assert list(manager.get_stats()) == ["publishers", "subscribers", "services"]


@pytest.mark.parametrize("register, unregister, field, message", REGISTRIES)
def test_register_replace_unregister(manager, logs, register, unregister, field, message):
    first, second, other = Endpoint(), Endpoint(), Endpoint()
    getattr(manager, register)("a/{x}", first)
    getattr(manager, register)("/b", other)
    getattr(manager, register)("a/{x}", second)
    assert getattr(manager, field) == {"a/{x}": second, "/b": other}
    assert list(getattr(manager, field)) == ["a/{x}", "/b"]  # a replacement keeps its place
    assert logs.messages("DEBUG") == [message.format("a/{x}"), message.format("/b"),
                                      message.format("a/{x}")]
    logs.clear()
    getattr(manager, unregister)("a/{x}")
    getattr(manager, unregister)("a/{x}")
    getattr(manager, unregister)("b")  # names are compared exactly
    assert getattr(manager, field) == {"/b": other}
    getattr(manager, register)("a/{x}", first)
    assert list(getattr(manager, field)) == ["/b", "a/{x}"]
    assert logs.messages() == [message.format("a/{x}")]


def test_listings_are_copies(manager):
    pub, sub, srv = Endpoint(), Endpoint(), Endpoint()
    manager.register_publisher("t", pub)
    manager.register_subscriber("t", sub)
    manager.register_service("s", srv)
    topics = manager.get_active_topics()
    assert topics == {"publishers": ["t"], "subscribers": ["t"]}
    services = manager.get_active_services()
    stats = manager.get_stats()
    assert stats["publishers"]["t"] is pub and stats["services"]["s"] is srv
    topics["publishers"].append("x")
    services.append("y")
    stats["subscribers"].clear()
    assert manager.get_active_topics() == {"publishers": ["t"], "subscribers": ["t"]}
    assert manager.get_active_services() == ["s"]
    assert manager._subscribers == {"t": sub}
    assert tolvar.get_active_topics() == {"publishers": ["t"], "subscribers": ["t"]}
    assert tolvar.get_active_services() == ["s"]


def test_registry_keeps_endpoint_alive(manager):
    endpoint = Endpoint()
    ref = weakref.ref(endpoint)
    manager.register_subscriber("t", endpoint)
    del endpoint
    gc.collect()
    assert ref() is not None
    manager.unregister_subscriber("t")
    gc.collect()
    assert ref() is None


def test_concurrent_unregistration_is_silent(manager, logs):
    for i in range(200):
        manager.register_publisher(f"t{i}", Endpoint())
    logs.clear()

    def remove_all():
        for i in range(200):
            manager.unregister_publisher(f"t{i}")

    threads = [threading.Thread(target=remove_all) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(10)
    assert manager.get_active_topics()["publishers"] == []
    assert logs.messages() == []


def test_logging_from_a_transport_thread_without_python_frame(manager, logs):
    # functools.partial and the manager's methods are native: Zenoh's thread
    # calls in with no Python frame above the log call.
    import functools

    from conftest import loopback_config

    session = tolvar.get_session(loopback_config())
    done = threading.Event()
    callback = functools.partial(manager.register_publisher, "from/{zenoh}")
    sub = session.declare_subscriber("tolvar/test/frameless", callback)
    session.declare_subscriber("tolvar/test/frameless", lambda sample: done.set())
    session.put("tolvar/test/frameless", b"x")
    assert done.wait(5)
    for _ in range(100):
        if logs.messages("DEBUG"):
            break
        threading.Event().wait(0.01)
    assert logs.messages("DEBUG") == ["Registered publisher for 'from/{zenoh}'"]
    sub.undeclare()
