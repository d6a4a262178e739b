"""Managers and their records, with endpoint stand-ins in the manager module:
what each operation hands the endpoints, membership, order, locking and
failures."""

import dataclasses
import threading
import time

import pytest

import tolvar
from tolvar.patterns import (CommunicationManager, PublisherManager, ServiceConfig,
                             ServiceManager, SubscriberManager, TopicConfig)

import node_doubles

UNSET = tolvar.UNSET


@pytest.fixture
def fakes(monkeypatch):
    return node_doubles.install(monkeypatch)


# --- records -----------------------------------------------------------------


def test_topic_config_defaults_and_record_behaviour():
    a, b = TopicConfig("a"), TopicConfig("a")
    assert (a.topic, a.callback, a.serializer, a.deserializer, a.buffer_size, a.qos, a.enabled) == (
        "a", None, UNSET, UNSET, 1, {}, True)
    assert a.serializer is UNSET
    assert a == b and a.qos is not b.qos
    a.qos["reliability"] = "reliable"
    assert b.qos == {} and a != b
    assert repr(b) == ("TopicConfig(topic='a', callback=None, serializer=<UNSET>, deserializer=<UNSET>, "
                       "buffer_size=1, qos={}, enabled=True)")
    assert TopicConfig("a", qos=None).qos is None
    assert [f.name for f in dataclasses.fields(TopicConfig)] == [
        "topic", "callback", "serializer", "deserializer", "buffer_size", "qos", "enabled"]
    assert TopicConfig.__doc__ == "Configuration for a topic."
    with pytest.raises(TypeError):
        hash(b)
    with pytest.raises(TypeError):
        {b}
    with pytest.raises(TypeError):
        TopicConfig()
    with pytest.raises(TypeError):
        TopicConfig("a", nope=1)

    class Sub(TopicConfig):
        pass

    assert Sub("a") != TopicConfig("a")
    match TopicConfig("t", None, UNSET, UNSET, 4):
        case TopicConfig(topic, _, _, _, size):
            assert (topic, size) == ("t", 4)


def test_service_config_defaults():
    c = ServiceConfig("s")
    assert (c.name, c.handler, c.timeout, c.enabled) == ("s", None, 5.0, True)
    assert all(getattr(c, f) is UNSET for f in (
        "request_serializer", "request_deserializer", "response_serializer", "response_deserializer"))
    assert [f.name for f in dataclasses.fields(ServiceConfig)][-2:] == ["timeout", "enabled"]
    assert ServiceConfig.__doc__ == "Configuration for a service."
    c.timeout = 1.0
    assert c != ServiceConfig("s")


# --- publisher manager -------------------------------------------------------


def test_publisher_add_builds_a_standalone_member_once(fakes, logs):
    config = tolvar.ZenohConfig()
    m = PublisherManager(config)
    assert "PublisherManager initialized" in logs.messages("INFO")
    ser = lambda v: b"x"  # noqa: E731
    p = m.add("sensor/temp", ser, {"reliability": "reliable"})
    assert p.kwargs == {"topic": "sensor/temp", "serializer": ser, "config": config,
                        "qos": {"reliability": "reliable"}}
    assert not p.args
    assert m.add("sensor/temp", qos={"priority": "real_time"}) is p
    assert len(fakes.created) == 1
    assert "Publisher for 'sensor/temp' already exists" in logs.messages("WARNING")
    assert "Added publisher for 'sensor/temp'" in logs.messages("DEBUG")
    assert m.get("sensor/temp") is p and m.get("/sensor/temp") is None


def test_add_many_takes_texts_and_enabled_records_only(fakes, logs):
    m = PublisherManager()

    class Text(str):
        pass

    class Record(TopicConfig):
        pass

    m.add_many([
        "sensor/temp",
        TopicConfig("sensor/humidity", enabled=False),
        TopicConfig("sensor/pressure", qos={"reliability": "reliable"}, serializer=None),
        42,
        TopicConfig("off", enabled=0), TopicConfig("off2", enabled=""),
        TopicConfig("truthy", enabled="yes"),
        Text("sub-text"), Record("sub-record"),
    ])
    assert m.get_topics() == ["sensor/temp", "sensor/pressure", "truthy", "sub-text", "sub-record"]
    pressure = m.get("sensor/pressure")
    assert pressure.kwargs["qos"] == {"reliability": "reliable"} and pressure.kwargs["serializer"] is None
    assert m.get("sensor/temp").kwargs["qos"] is None
    assert m.get("sensor/temp").kwargs["serializer"] is UNSET
    assert logs.messages("WARNING") == []


def test_add_many_calls_add_through_the_subclass(fakes):
    seen = []

    class Counting(SubscriberManager):
        def add(self, *args):
            seen.append(args)
            return super().add(*args)

    cb = print
    Counting().add_many(["a", TopicConfig("b", callback=cb, buffer_size=100, deserializer=None)])
    assert seen == [("a",), ("b", cb, None, 100)]


def test_add_many_stops_at_the_first_failure(fakes):
    fakes.fail_create.add("bad")
    m = PublisherManager()
    with pytest.raises(RuntimeError, match="cannot declare bad"):
        m.add_many(["a", "bad", "c"])
    assert m.get_topics() == ["a"]
    assert not m._lock.locked()


def test_publish_and_publish_all(fakes, logs):
    m = PublisherManager()
    assert m.publish("nowhere", 1) is False
    assert "No publisher for topic 'nowhere'" in logs.messages("WARNING")
    m.publish_all("nobody")
    a, b, c = m.add("a"), m.add("b"), m.add("c")
    assert m.publish("a", {"x": 1}) is True and a.published == [{"x": 1}]
    logs.clear()
    b.publish = lambda message: (_ for _ in ()).throw(OSError("link down"))
    assert m.publish_all(7) is None
    assert a.published[-1] == 7 and c.published == [7]
    assert logs.messages("ERROR") == ["Error publishing to 'b': link down"]
    with pytest.raises(OSError):
        m.publish("b", 1)


def test_publish_all_lets_interrupts_through(fakes):
    m = PublisherManager()
    m.add("a")
    m.add("b").publish = lambda message: (_ for _ in ()).throw(KeyboardInterrupt())
    c = m.add("c")
    with pytest.raises(KeyboardInterrupt):
        m.publish_all(1)
    assert c.published == []


def test_order_stats_and_snapshots(fakes):
    m = PublisherManager()
    assert m.get_stats() == {}
    for t in ("a", "b", "c"):
        m.add(t)
    m.remove("a")
    m.add("a")
    assert m.get_topics() == ["b", "c", "a"]
    stats = m.get_stats()
    assert list(stats) == ["b", "c", "a"] and stats["a"] == {"name": "a", "count": 0}
    stats.clear()
    m.get_topics().clear()
    assert m.get_topics() == ["b", "c", "a"]


def test_remove_shuts_the_member_down_and_an_unknown_topic_is_silent(fakes, logs):
    m = PublisherManager()
    p = m.add("a")
    logs.clear()
    m.remove("zzz")
    assert logs.messages() == []
    m.remove("a")
    assert p.shutdown_calls == 1 and m.get("a") is None
    assert logs.messages("DEBUG") == ["Removed publisher for 'a'"]


def test_shutdown_in_order_then_usable_again(fakes, logs):
    m = PublisherManager()
    members = [m.add(t) for t in ("a", "b", "c")]
    members[1].shutdown()      # shut down by the caller: still listed
    fakes.events.clear()
    m.shutdown()
    assert [e[2] for e in fakes.events] == ["a", "b", "c"]
    assert members[1].shutdown_calls == 2
    assert m.get_topics() == []
    assert logs.messages("INFO")[-1] == "PublisherManager shutdown"
    m.shutdown()
    assert logs.messages("INFO").count("PublisherManager shutdown") == 2
    assert m.add("a") is not members[0]


def test_failed_member_shutdown_keeps_the_rest(fakes, logs):
    m = PublisherManager()
    for t in ("a", "b", "c"):
        m.add(t)
    fakes.fail_shutdown["b"] = KeyboardInterrupt()
    with pytest.raises(KeyboardInterrupt):
        m.shutdown()
    assert [e[2] for e in fakes.events] == ["a", "b"]
    assert m.get_topics() == ["b", "c"]
    assert "PublisherManager shutdown" not in logs.messages()
    with pytest.raises(KeyboardInterrupt):
        m.remove("b")
    assert m.get("b") is not None and not m._lock.locked()
    fakes.fail_shutdown.clear()
    m.shutdown()
    assert m.get_topics() == []


def test_context_manager_shuts_down_on_an_exception(fakes):
    with pytest.raises(ValueError):
        with PublisherManager() as m:
            p = m.add("a")
            raise ValueError
    assert p.shutdown_calls == 1 and m.get_topics() == []


def test_failed_add_stores_nothing_and_releases_the_lock(fakes, logs):
    fakes.fail_create.add("bad")
    m = SubscriberManager()
    with pytest.raises(RuntimeError):
        m.add("bad")
    assert m.get_topics() == [] and not m._lock.locked()
    assert not [x for x in logs.messages() if "Added" in x]


def test_readers_never_wait_for_the_lock(fakes):
    m = PublisherManager()
    m.add("a")
    with m._lock:
        start = time.monotonic()
        assert m.get("a") is not None
        assert m.publish("a", 1) is True
        m.publish_all(2)
        assert m.get_topics() == ["a"] and list(m.get_stats()) == ["a"]
        assert time.monotonic() - start < 1.0


def test_readers_work_on_snapshots_while_members_come_and_go(fakes):
    pubs, subs = PublisherManager(), SubscriberManager()
    stop = threading.Event()
    errors = []

    def churn():
        i = 0
        while not stop.is_set():
            for m in (pubs, subs):
                m.add(f"t{i % 50}")
                m.remove(f"t{(i + 25) % 50}")
            i += 1

    worker = threading.Thread(target=churn)
    worker.start()
    try:
        deadline = time.monotonic() + 0.5
        while time.monotonic() < deadline:
            try:
                pubs.get_stats(), pubs.get_topics(), pubs.publish_all(1)
                subs.get_stats(), subs.get_all_latest(), subs.get_topics()
            except Exception as e:  # pragma: no cover - the failure being tested
                errors.append(e)
                break
    finally:
        stop.set()
        worker.join(10)
    assert errors == []


def test_a_second_add_of_the_same_topic_waits_and_finds_the_first(fakes, monkeypatch):
    m = SubscriberManager()
    slow = fakes.classes["Subscriber"]

    class Slow(slow):
        def __init__(self, *args, **kwargs):
            time.sleep(0.2)
            super().__init__(*args, **kwargs)

    monkeypatch.setattr(tolvar.patterns.manager, "Subscriber", Slow)
    results = []
    threads = [threading.Thread(target=lambda: results.append(m.add("t"))) for _ in range(3)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(10)
    assert len(fakes.created) == 1 and all(r is results[0] for r in results)


@pytest.mark.parametrize("operation", ["remove", "shutdown"])
def test_member_shutdown_runs_without_the_manager_lock(fakes, operation):
    # A member's undeclare waits for its callbacks in flight; such a callback
    # may be calling the same manager.
    m = SubscriberManager()
    member = m.add("a")
    added = []

    def shutdown_waiting_for_a_callback():
        callback = threading.Thread(target=lambda: added.append(m.add("b")))
        callback.start()
        callback.join(5)
        assert not callback.is_alive(), "the callback could not take the manager's lock"

    member.shutdown = shutdown_waiting_for_a_callback
    getattr(m, operation)(*(["a"] if operation == "remove" else []))
    assert added and added[0].name == "b"
    assert "a" not in m.get_topics()


# --- subscriber manager ------------------------------------------------------


def test_subscriber_add_and_readers(fakes, logs):
    config = tolvar.ZenohConfig()
    m = SubscriberManager(config)
    cb = print
    s = m.add("sensor/temp", cb, None, 100)
    assert s.kwargs == {"topic": "sensor/temp", "callback": cb, "deserializer": None,
                        "config": config, "buffer_size": 100}
    assert m.add("sensor/temp", lambda x: x) is s
    assert "Subscriber for 'sensor/temp' already exists" in logs.messages("WARNING")
    assert m.add("t2").kwargs["buffer_size"] == 1

    assert m.get_latest("nope") is None and m.get_latest("t2") is None
    values = {"z": 0, "f": False, "e": "", "n": None, "v": {"a": 1}}
    for topic, value in values.items():
        m.add(topic).latest = value
    assert m.get_all_latest() == {"z": 0, "f": False, "e": "", "v": {"a": 1}}
    assert m.get_latest("v") == {"a": 1}

    start = time.monotonic()
    assert m.wait_for_message("nope", 10) is None
    assert time.monotonic() - start < 1.0
    assert m.wait_for_message("v", 0.25) == {"a": 1}
    assert ("wait", "v", 0.25) in fakes.events
    m.wait_for_message("v")
    assert ("wait", "v", 5.0) in fakes.events


def test_subscriber_manager_shutdown_and_reuse(fakes, logs):
    m = SubscriberManager()
    subs = [m.add(t) for t in ("a", "b")]
    with m:
        pass
    assert [s.shutdown_calls for s in subs] == [1, 1]
    assert m.get_topics() == [] and m.get_stats() == {}
    assert "SubscriberManager shutdown" in logs.messages("INFO")
    m.add("a")
    assert m.get_topics() == ["a"]


# --- service manager ---------------------------------------------------------


def test_services_and_clients_by_name(fakes, logs):
    config = tolvar.ZenohConfig()
    m = ServiceManager(config)
    handler = lambda r: r  # noqa: E731
    s = m.add_service("compute", handler)
    assert s.kwargs == {"service_name": "compute", "handler": handler,
                        "request_deserializer": UNSET, "response_serializer": UNSET, "config": config}
    assert m.add_service("compute", print) is s
    assert "Service 'compute' already exists" in logs.messages("WARNING")
    c = m.add_client("compute", timeout=2.0)
    assert c.kwargs == {"service_name": "compute", "request_serializer": UNSET,
                        "response_deserializer": UNSET, "timeout": 2.0, "config": config}
    assert m.add_client("compute", timeout=9) is c
    assert "Client for 'compute' already exists" in logs.messages("WARNING")
    assert m.get_stats() == {"services": {"compute": {"name": "compute", "count": 0}},
                             "clients": {"compute": {"name": "compute", "count": 0}}}

    m.remove_client("compute")
    assert m.get_service_names() == ["compute"] and m.get_client_names() == []
    assert c.shutdown_calls == 0
    assert "Removed client for 'compute'" in logs.messages("DEBUG")
    m.add_client("compute")
    m.remove_service("compute")
    assert s.shutdown_calls == 1 and m.get_client_names() == ["compute"]
    assert "Removed service 'compute'" in logs.messages("DEBUG")
    m.remove_service("compute")
    m.remove_client("nope")


def test_call_through_a_kept_client_or_a_one_off_one(fakes):
    config = tolvar.ZenohConfig()
    m = ServiceManager(config)
    kept = m.add_client("kept", timeout=2.0)
    kept.replies["q"] = "answer"
    assert m.call("kept", "q") == "answer"
    assert m.call("kept", "q", 0.5) == "answer"
    assert fakes.events[-2:] == [("call", "kept", "q", None), ("call", "kept", "q", 0.5)]

    for timeout, expected in ((None, 5.0), (0, 5.0), (0.0, 5.0), (1.5, 1.5)):
        m.call("other", {"x": 1}, timeout)
        one_off = fakes.created[-1]
        assert one_off.args == ("other",)
        assert one_off.kwargs == {"config": config, "timeout": expected}
        assert fakes.events[-1] == ("call", "other", {"x": 1}, timeout)
    assert m.get_client_names() == ["kept"]


def test_service_manager_shutdown(fakes, logs):
    m = ServiceManager()
    services = [m.add_service(n, print) for n in ("s1", "s2")]
    client = m.add_client("s1")
    m.shutdown()
    assert [e[1:] for e in fakes.events] == [("Service", "s1"), ("Service", "s2")]
    assert client.shutdown_calls == 0
    assert m.get_stats() == {"services": {}, "clients": {}}
    assert logs.messages("INFO")[-1] == "ServiceManager shutdown"
    m.add_service("s1", print)
    assert services[0].shutdown_calls == 1


def test_service_manager_failed_shutdown_keeps_what_is_left(fakes, logs):
    m = ServiceManager()
    for name in ("s1", "s2", "s3"):
        m.add_service(name, print)
    m.add_client("c")
    fakes.fail_shutdown["s2"] = SystemExit(3)
    with pytest.raises(SystemExit):
        m.shutdown()
    assert m.get_service_names() == ["s2", "s3"] and m.get_client_names() == ["c"]
    assert "ServiceManager shutdown" not in logs.messages()
    fakes.fail_shutdown.clear()


# --- communication manager ---------------------------------------------------


def test_communication_manager_builds_and_forwards(fakes, logs, monkeypatch):
    config = tolvar.ZenohConfig()
    cm = CommunicationManager(config)
    assert [m for m in logs.messages("INFO")] == [
        "PublisherManager initialized", "SubscriberManager initialized",
        "ServiceManager initialized", "CommunicationManager initialized"]
    assert cm.publishers._config is cm.subscribers._config is cm.services._config is config
    assert cm.get_stats() == {"publishers": {}, "subscribers": {},
                              "services": {"services": {}, "clients": {}}}

    seen = {}

    def spy(target, name):
        original = getattr(target, name)

        def record(*args, **kwargs):
            seen[name] = (args, kwargs)
            return original(*args, **kwargs)

        monkeypatch.setattr(target, name, record)

    spy(cm.publishers, "add")
    spy(cm.subscribers, "add")
    p = cm.add_publisher("a", qos={"reliability": "reliable"})
    assert seen["add"] == (("a",), {"qos": {"reliability": "reliable"}})
    s = cm.add_subscriber("b", buffer_size=10)
    assert seen["add"] == (("b",), {"buffer_size": 10})
    srv = cm.add_service("compute", print)
    cli = cm.add_service_client(name="compute", timeout=1.0)
    assert cm.publishers.get("a") is p and cm.subscribers.get("b") is s
    assert cm.services._services["compute"] is srv and cm.services._clients["compute"] is cli
    with pytest.raises(TypeError):
        cm.add_publisher("x", bogus=1)

    assert cm.publish("a", 1) is True and p.published == [1]
    assert cm.publish("zzz", 1) is False
    s.latest = "hello"
    assert cm.get_latest("b") == "hello" and cm.get_latest("zzz") is None
    cm.call_service("compute", "req")
    assert fakes.events[-1] == ("call", "compute", "req", None)

    logs.clear()
    with pytest.raises(KeyError):
        with cm:
            raise KeyError
    assert [e[1] for e in fakes.events if e[0] == "shutdown"] == ["Publisher", "Subscriber", "Service"]
    assert logs.messages("INFO") == ["PublisherManager shutdown", "SubscriberManager shutdown",
                                     "ServiceManager shutdown", "CommunicationManager shutdown"]


def test_communication_manager_shutdown_stops_at_a_failing_manager(fakes, logs, monkeypatch):
    cm = CommunicationManager()
    sub = cm.add_subscriber("b")

    def fail():
        raise RuntimeError("publishers stuck")

    monkeypatch.setattr(cm.publishers, "shutdown", fail)
    with pytest.raises(RuntimeError):
        cm.shutdown()
    assert sub.shutdown_calls == 0
    assert "CommunicationManager shutdown" not in logs.messages()
