"""Publisher: quality of service, what goes on the wire, statistics, failures,
shutdown and the registry."""

import threading
import time

import pytest
import zenoh

import tolvar
from tolvar.api.publisher import Publisher, RateLimitedPublisher
from tolvar.serialization import serialize_auto

from conftest import loopback_config


@pytest.fixture
def session():
    s = zenoh.open(zenoh.Config.from_json5('{"mode": "peer", "scouting": {"multicast": {"enabled": false}}, '
                                            '"listen": {"endpoints": ["tcp/127.0.0.1:0"]}}'))
    yield s
    s.close()


class Wire:
    """Raw payloads received on a topic, straight from Zenoh."""

    def __init__(self, session, topic):
        self.payloads = []
        self.arrived = threading.Event()
        self._sub = session.declare_subscriber(topic, self._on)

    def _on(self, sample):
        self.payloads.append(sample.payload.to_bytes())
        self.arrived.set()

    def wait(self, count, timeout=5.0):
        deadline = time.time() + timeout
        while len(self.payloads) < count and time.time() < deadline:
            time.sleep(0.01)
        return self.payloads


R, Q, P = zenoh.Reliability, zenoh.CongestionControl, zenoh.Priority


@pytest.mark.parametrize("qos, expected", [
    (None, (R.BEST_EFFORT, Q.DROP, P.DATA)),
    ({}, (R.BEST_EFFORT, Q.DROP, P.DATA)),
    ({"reliability": "reliable"}, (R.RELIABLE, Q.DROP, P.DATA)),
    ({"reliability": "best_effort"}, (R.BEST_EFFORT, Q.DROP, P.DATA)),
    ({"reliability": "RELIABLE"}, (R.BEST_EFFORT, Q.DROP, P.DATA)),
    ({"congestion_control": "block"}, (R.BEST_EFFORT, Q.BLOCK, P.DATA)),
    ({"congestion_control": "BLOCK"}, (R.BEST_EFFORT, Q.DROP, P.DATA)),
    ({"priority": "real_time"}, (R.BEST_EFFORT, Q.DROP, P.REAL_TIME)),
    ({"priority": "interactive_high"}, (R.BEST_EFFORT, Q.DROP, P.INTERACTIVE_HIGH)),
    ({"priority": "interactive_low"}, (R.BEST_EFFORT, Q.DROP, P.INTERACTIVE_LOW)),
    ({"priority": "data_high"}, (R.BEST_EFFORT, Q.DROP, P.DATA_HIGH)),
    ({"priority": "data_low"}, (R.BEST_EFFORT, Q.DROP, P.DATA_LOW)),
    ({"priority": "background"}, (R.BEST_EFFORT, Q.DROP, P.BACKGROUND)),
    ({"priority": "REAL_TIME"}, (R.BEST_EFFORT, Q.DROP, P.DATA)),
    ({"priority": None, "other": 1}, (R.BEST_EFFORT, Q.DROP, P.DATA)),
    ({"reliability": "reliable", "congestion_control": "block", "priority": "data_high"},
     (R.RELIABLE, Q.BLOCK, P.DATA_HIGH)),
])
def test_qos_maps_to_the_zenoh_publisher(session, monkeypatch, qos, expected):
    seen = {}
    real = session.declare_publisher

    class Spy:
        def __getattr__(self, name):
            return getattr(session, name)

        def declare_publisher(self, key, **options):
            seen.update(options, key=key)
            return real(key, **options)

    pub = Publisher("qos/t", session=Spy(), serializer=None, qos=qos)
    assert seen == {"key": "qos/t", "reliability": expected[0], "congestion_control": expected[1],
                    "priority": expected[2]}
    assert (pub.zenoh_publisher.reliability, pub.zenoh_publisher.congestion_control,
            pub.zenoh_publisher.priority) == expected
    pub.shutdown()


@pytest.mark.parametrize("qos, warnings", [
    (None, []),
    ({"reliability": "best_effort", "congestion_control": "drop", "priority": "background"}, []),
    ({"reliability": None, "congestion_control": None, "priority": None}, []),
    ({"reliability": "reliabel", "priority": "urgent"},
     ["Unknown QoS value for 'reliability': 'reliabel' (using best_effort)",
      "Unknown QoS value for 'priority': 'urgent' (using data)"]),
    ({"reliability": "RELIABLE", "congestion_control": "BLOCK", "priority": 3},
     ["Unknown QoS value for 'reliability': 'RELIABLE' (using best_effort)",
      "Unknown QoS value for 'congestion_control': 'BLOCK' (using drop)",
      "Unknown QoS value for 'priority': '3' (using data)"]),
    ({"relaibility": "reliable", 7: "x", "priority": "data"},
     ["Unknown QoS key 'relaibility' (ignored)", "Unknown QoS key '7' (ignored)"]),
])
def test_unknown_qos_keys_and_values_are_named_once_per_publisher(session, logs, qos, warnings):
    pub = RateLimitedPublisher("qos/t", 1000.0, session=session, qos=qos)  # two __init__ calls, one mapping
    for _ in range(3):
        pub.publish(b"x")
    assert logs.messages("WARNING") == warnings
    pub.shutdown()


def test_unhashable_priority_raises_without_a_log(session, logs):
    with pytest.raises(TypeError):
        Publisher("qos/t", session=session, qos={"priority": ["data"]})
    assert logs.messages("ERROR") == []


def test_what_goes_on_the_wire(session):
    wire = Wire(session, "wire/t")
    pub = Publisher("wire/t", session=session)
    raw = Publisher("wire/t", session=session, serializer=None)
    time.sleep(0.1)
    pub.publish(b"abc")                # bytes: unchanged, no type byte
    pub.publish(bytearray(b"abc"))     # not bytes: through the serializer
    pub.publish({"k": [1, 2]})
    raw.publish("text")                # no serializer: handed to Zenoh as it is
    pub.publish_raw(b"\x00raw")        # never encoded
    assert wire.wait(5) == [b"abc", serialize_auto(bytearray(b"abc")), serialize_auto({"k": [1, 2]}),
                            b"text", b"\x00raw"]
    pub.shutdown()
    raw.shutdown()


def test_publish_takes_its_message_by_position_or_keyword(session):
    wire = Wire(session, "wire/kw")
    pub = Publisher("wire/kw", session=session, serializer=None)
    time.sleep(0.1)
    pub.publish(b"a")
    pub.publish(message=b"b")
    for args, kwargs in [((), {}), ((b"x", b"y"), {}), ((), {"data": b"x"}), ((b"x",), {"message": b"y"})]:
        with pytest.raises(TypeError):
            pub.publish(*args, **kwargs)
    assert wire.wait(2) == [b"a", b"b"]
    assert pub.get_stats()["publish_count"] == 2
    pub.shutdown()


def test_bytes_subclass_goes_out_unchanged(session):
    class Frame(bytes):
        pass

    wire = Wire(session, "wire/sub")
    pub = Publisher("wire/sub", session=session, serializer=lambda m: b"encoded")
    time.sleep(0.1)
    pub.publish(Frame(b"\x01\x02"))
    pub.publish(5)
    assert wire.wait(2) == [b"\x01\x02", b"encoded"]
    pub.shutdown()


def test_statistics(session):
    pub = Publisher("stats/t", session=session, serializer=None)
    assert pub.get_stats() == {"topic": "stats/t", "publish_count": 0, "last_publish_time_ns": None}
    before = time.time_ns()
    pub.publish(b"1")
    pub.publish("2")
    pub.publish_raw(b"3")
    stats = pub.get_stats()
    assert list(stats) == ["topic", "publish_count", "last_publish_time_ns"]
    assert stats["publish_count"] == 3
    assert before <= stats["last_publish_time_ns"] <= time.time_ns()
    assert pub.get_stats() is not pub.get_stats()
    assert pub._publish_count == 3
    pub.shutdown()


def test_serializer_failure_is_logged_raised_and_not_counted(session, logs):
    def broken(message):
        raise ValueError("cannot encode")

    pub = Publisher("fail/t", session=session, serializer=broken)
    with pytest.raises(ValueError, match="cannot encode"):
        pub.publish({"a": 1})
    assert logs.messages("ERROR") == ["Failed to publish on 'fail/t': cannot encode"]
    assert pub.get_stats()["publish_count"] == 0
    assert pub.get_stats()["last_publish_time_ns"] is None
    pub.shutdown()


def test_put_failures_are_logged_and_raised(session, logs):
    pub = Publisher("fail/put", session=session, serializer=None)
    with pytest.raises(Exception):
        pub.publish(12345)  # Zenoh refuses an int payload
    with pytest.raises(Exception):
        pub.publish_raw(object())
    errors = logs.messages("ERROR")
    assert len(errors) == 2
    assert errors[0].startswith("Failed to publish on 'fail/put': ")
    assert errors[1].startswith("Failed to publish raw data on 'fail/put': ")
    assert pub.get_stats()["publish_count"] == 0
    pub.shutdown()


def test_failed_declaration_is_logged_and_raised(session, logs):
    with pytest.raises(Exception):
        Publisher("bad//key", session=session)
    assert logs.messages("DEBUG")[-1] == "Created publisher for topic 'bad//key'"
    [error] = logs.messages("ERROR")
    assert error.startswith("Failed to create publisher for 'bad//key': ")


def test_node_mode_ignores_config_and_registry(session, logs):
    pub = Publisher("node/t", session=session, config="/does/not/exist.json")
    assert pub.session is session and pub._managed_session is False
    assert "Created publisher for topic 'node/t'" in logs.messages("DEBUG")
    assert tolvar.get_active_topics()["publishers"] == []
    assert tolvar.get_session_manager()._session is None  # no shared session was opened
    pub.shutdown()


def test_standalone_mode_registers_and_unregisters(logs):
    pub = Publisher("alone/t", serializer=None, config=loopback_config())
    assert pub._managed_session is True
    assert pub.session is tolvar.get_session_manager()._session
    assert "Created standalone publisher for 'alone/t'" in logs.messages("INFO")
    assert tolvar.get_session_manager()._publishers["alone/t"] is pub
    pub.shutdown()
    assert tolvar.get_active_topics()["publishers"] == []


def test_shutdown_twice_is_quiet_and_publish_after_it_fails(session, logs):
    pub = Publisher("twice/t", session=session, serializer=None)
    pub.shutdown()
    pub.shutdown()
    assert logs.messages("WARNING") == []
    with pytest.raises(Exception):
        pub.publish(b"late")
    assert logs.messages("ERROR")[0].startswith("Failed to publish on 'twice/t': ")


def test_other_shutdown_failures_are_warnings(session, logs):
    pub = Publisher("warn/t", session=session)

    class Broken:
        def undeclare(self):
            raise RuntimeError("boom")

    pub._zenoh_publisher = Broken()
    pub.shutdown()
    assert logs.messages("WARNING") == ["Error shutting down publisher: boom"]


def test_shutdown_of_an_older_publisher_keeps_the_newer_registered():
    first = Publisher("same/t", config=loopback_config())
    second = Publisher("same/t")
    manager = tolvar.get_session_manager()
    assert manager._publishers["same/t"] is second
    first.shutdown()
    del first
    assert manager._publishers["same/t"] is second
    second.shutdown()
    assert "same/t" not in manager._publishers
    manager.register_publisher("same/t", "other")
    manager.unregister_publisher("same/t")  # called directly: removes whatever is there
    assert "same/t" not in manager._publishers


def test_failed_construction_does_not_unregister_the_live_publisher(monkeypatch):
    live = Publisher("half/t", config=loopback_config())
    manager = tolvar.get_session_manager()
    session = manager._session

    def refuse(*args, **kwargs):
        raise RuntimeError("declaration refused")

    monkeypatch.setattr(manager, "_session", type("S", (), {"declare_publisher": staticmethod(refuse)})())
    with pytest.raises(RuntimeError):
        Publisher("half/t")
    monkeypatch.setattr(manager, "_session", session)
    import gc
    gc.collect()
    assert manager._publishers["half/t"] is live
    live.shutdown()


def test_context_manager_shuts_down_and_lets_the_error_through(session):
    with pytest.raises(KeyError):
        with Publisher("ctx/t", session=session) as pub:
            assert isinstance(pub, Publisher)
            raise KeyError("body")
    with pytest.raises(Exception, match="(?i)undeclared"):
        pub.zenoh_publisher.undeclare()


def test_subclass_hooks_are_used(session):
    calls = []

    class Tracing(Publisher):
        def shutdown(self):
            calls.append("shutdown")
            super().shutdown()

    with Tracing("sub/t", session=session) as pub:
        pass
    assert calls == ["shutdown"]
    del pub
    import gc
    gc.collect()
    assert calls == ["shutdown", "shutdown"]  # the finaliser calls shutdown() too


def test_concurrent_publishes_are_all_counted(session):
    pub = Publisher("many/t", session=session, serializer=None)
    threads = [threading.Thread(target=lambda: [pub.publish(b"x") for _ in range(2000)]) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(30)
    assert pub.get_stats()["publish_count"] == 8000
    pub.shutdown()


def test_a_publisher_in_a_reference_cycle_is_collected(session):
    import gc
    import weakref

    pub = Publisher("cycle/t", session=session, serializer=None)
    pub.serializer = lambda m, keep=pub: m  # the publisher holds itself through its serializer
    pub._publish_count = 41
    pub.publish(b"x")
    assert pub.get_stats()["publish_count"] == 42
    ref = weakref.ref(pub)
    del pub
    gc.collect()
    assert ref() is None


def test_endpoint_lock_takes_long_timeouts_like_threading_lock(session):
    publisher = Publisher("lock/timeouts", session=session)
    lock = publisher._lock
    with pytest.raises(OverflowError):
        lock.acquire(timeout=threading.TIMEOUT_MAX * 2)
    lock.acquire()
    got = []
    waiter = threading.Thread(target=lambda: got.append(lock.acquire(timeout=threading.TIMEOUT_MAX)))
    waiter.start()
    time.sleep(0.2)
    assert got == []  # still waiting, not given up at once
    lock.release()
    waiter.join(5)
    assert got == [True]
    lock.release()
    publisher.shutdown()


def test_shutdown_beside_publishing_threads_undeclares(session, logs):
    publisher = Publisher("busy/topic", session=session, serializer=None)
    stop = threading.Event()
    failures = []

    def publish_forever():
        while not stop.is_set():
            try:
                publisher.publish(b"x" * 64)
            except Exception as e:
                failures.append(str(e))
                return

    threads = [threading.Thread(target=publish_forever) for _ in range(3)]
    for t in threads:
        t.start()
    time.sleep(0.2)
    publisher.shutdown()
    for t in threads:
        t.join(5)
    stop.set()
    assert not [m for m in logs.messages("WARNING") if "shutting down" in m]
    assert len(failures) == 3 and all("ndeclared" in f for f in failures)


@pytest.mark.parametrize("sender, congestion_control", [
    ("tolvar", "drop"), ("tolvar", "block"), ("zenoh", None)])
def test_a_blocked_subscriber_in_the_process_blocks_put_after_257_messages(session, sender, congestion_control):
    # Congestion control governs the network, not a subscriber of the same
    # process: one message in its callback and 256 held for it, then put
    # waits for the callback, with zenoh-python's own put as with tolvar's.
    release, entered = threading.Event(), []
    sub = session.declare_subscriber("held/t", lambda sample: (entered.append(1), release.wait(30)))
    if sender == "tolvar":
        pub = Publisher("held/t", session=session, serializer=None, qos={"congestion_control": congestion_control})
        put, close = pub.publish, pub.shutdown
    else:
        pub = session.declare_publisher("held/t")
        put, close = pub.put, pub.undeclare
    sent = []

    def send():
        for _ in range(300):
            put(b"x")
            sent.append(1)

    sender_thread = threading.Thread(target=send, daemon=True)
    sender_thread.start()
    try:
        deadline = time.monotonic() + 30
        while len(sent) < 257 and time.monotonic() < deadline:
            time.sleep(0.01)
        time.sleep(0.5)  # were it to go on, it would not stop here
        assert len(sent) == 257 and len(entered) == 1
    finally:
        release.set()
    sender_thread.join(30)
    assert len(sent) == 300
    close()
    sub.undeclare()
