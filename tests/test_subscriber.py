"""Subscriber and BufferedSubscriber: decoding, counters, buffer rules,
callbacks, waiting, failures, shutdown and the registry."""

import gc
import threading
import time

import numpy as np
import pytest
import zenoh

import tolvar
from tolvar.api.publisher import Publisher
from tolvar.api.subscriber import BufferedSubscriber, Subscriber
import tolvar.serialization as S
from tolvar.serialization import deserialize_auto, serialize_auto

from conftest import loopback_config


@pytest.fixture
def session():
    s = zenoh.open(zenoh.Config.from_json5('{"mode": "peer", "scouting": {"multicast": {"enabled": false}}, '
                                            '"listen": {"endpoints": ["tcp/127.0.0.1:0"]}}'))
    yield s
    s.close()


RELIABLE = {"reliability": "reliable", "congestion_control": "block"}


def until(predicate, timeout=5.0):
    deadline = time.time() + timeout
    while not predicate() and time.time() < deadline:
        time.sleep(0.005)
    return predicate()


def send(session, topic, *messages, serializer=None):
    pub = Publisher(topic, session=session, serializer=serializer, qos=RELIABLE)
    for m in messages:
        pub.publish(m)
    pub.shutdown()


PAYLOADS = [
    {"name": "arm", "joints": [0.5, -1.25], "nested": {"ok": True}},
    [1, "two", None],
    "tëxt",
    -(2 ** 62),
    3.25,
    None,
    np.arange(12, dtype=np.float32).reshape(3, 4),
    np.arange(10, dtype=np.int16),
    (1, 2),
    {1, 2, 3},
]


def test_every_payload_kind_round_trips(session):
    got = []
    sub = Subscriber("kinds/t", got.append, session=session, buffer_size=len(PAYLOADS))
    send(session, "kinds/t", *PAYLOADS, serializer=tolvar.UNSET)
    assert until(lambda: len(got) == len(PAYLOADS))
    for sent, received in zip(PAYLOADS, got):
        if isinstance(sent, np.ndarray):
            assert received.dtype == sent.dtype and np.array_equal(received, sent)
        else:
            assert received == sent
    assert sub.get_buffer() == got or len(sub.get_buffer()) == len(PAYLOADS)
    sub.shutdown()


def test_image_array_arrives_as_an_image(session):
    got = []
    sub = Subscriber("img/t", got.append, session=session)
    image = np.full((16, 16, 3), 120, dtype=np.uint8)
    send(session, "img/t", image, serializer=tolvar.UNSET)
    assert until(lambda: got)
    assert got[0].shape == image.shape and np.abs(got[0].astype(int) - 120).max() <= 3
    sub.shutdown()


def test_raw_bytes_and_custom_codecs(session):
    raw, custom = [], []
    a = Subscriber("raw/t", raw.append, session=session, deserializer=None)
    b = Subscriber("raw/t", custom.append, session=session, deserializer=lambda data: data.decode("latin-1")[::-1])
    send(session, "raw/t", b"\x00\xffabc", b"olleh")
    assert until(lambda: len(raw) == 2 and len(custom) == 2)
    assert raw == [b"\x00\xffabc", b"olleh"]
    assert custom[1] == "hello"
    a.shutdown()
    b.shutdown()


def test_bytes_published_are_read_with_their_first_byte_as_type(session):
    got = []
    sub = Subscriber("typed/t", got.append, session=session)  # automatic deserializer
    send(session, "typed/t", bytes([9]) + "plain".encode())   # 9: STRING
    assert until(lambda: got)
    assert got == ["plain"]
    assert sub.deserializer is deserialize_auto
    sub.shutdown()


# The sensor codecs write bare protobuf messages, which a subscriber with the
# automatic deserializer reads by their first byte as a type byte: 0x0a, raw
# bytes, delivers them less that byte; 0x08, an integer, fails.
SENSOR_MESSAGES = {
    "imu": S.serialize_imu({"acc": [0.0, 0.0, 9.81], "gyro": [0.0, 0.0, 0.0], "quat": [1.0, 0.0, 0.0, 0.0]}),
    "lidar": S.serialize_lidar_2d({"ranges": [1.0, 2.0], "angles": [0.0, 0.1]}),
    "depth": S.serialize_depth(np.ones((4, 4), dtype=np.uint16)),
}


@pytest.mark.parametrize("kind, first, delivered", [("imu", 0x0A, True), ("lidar", 0x0A, True),
                                                    ("depth", 0x08, False)])
def test_sensor_messages_at_a_subscriber_with_the_automatic_deserializer(session, logs, kind, first, delivered):
    message = SENSOR_MESSAGES[kind]
    assert message[0] == first
    sub = Subscriber(f"sensor/{kind}", session=session)
    send(session, f"sensor/{kind}", message)
    if delivered:
        assert until(lambda: sub.get_latest() is not None)
        assert sub.get_latest() == message[1:] and logs.messages("ERROR") == []
    else:
        assert until(lambda: logs.messages("ERROR"))
        assert logs.messages("ERROR")[0].startswith(f"Failed to decode message on 'sensor/{kind}'")
        assert sub.get_latest() is None
    sub.shutdown()


def test_counters_latest_and_statistics(session):
    sub = Subscriber("stats/t", session=session, deserializer=None)
    assert sub.get_stats() == {"topic": "stats/t", "receive_count": 0, "last_receive_time_ns": None,
                               "buffer_size": 0}
    assert sub.get_latest() is None and sub.get_buffer() == []
    before = time.time_ns()
    send(session, "stats/t", b"1", b"2")
    assert until(lambda: sub.get_stats()["receive_count"] == 2)
    stats = sub.get_stats()
    assert list(stats) == ["topic", "receive_count", "last_receive_time_ns", "buffer_size"]
    assert stats["buffer_size"] == 1 and before <= stats["last_receive_time_ns"] <= time.time_ns()
    assert sub.get_latest() == b"2" and sub.get_buffer() == [b"2"]
    copy = sub.get_buffer()
    copy.append("mine")
    assert sub.get_buffer() == [b"2"]
    sub.shutdown()


@pytest.mark.parametrize("size, expected", [(0, []), (-3, []), (1, [b"4"]), (3, [b"2", b"3", b"4"])])
def test_buffer_keeps_the_newest(session, size, expected):
    sub = Subscriber("buf/t", session=session, deserializer=None, buffer_size=size)
    send(session, "buf/t", b"0", b"1", b"2", b"3", b"4")
    assert until(lambda: sub.get_stats()["receive_count"] == 5)
    assert sub.get_buffer() == expected
    assert sub.get_latest() == b"4"
    sub.shutdown()


def test_lowering_buffer_size_shrinks_by_one_per_sample(session):
    sub = BufferedSubscriber("shrink/t", session=session, deserializer=None, buffer_size=5)
    send(session, "shrink/t", *[bytes([i]) for i in range(5)])
    assert until(lambda: sub.get_buffer_size() == 5)
    sub.buffer_size = 2
    send(session, "shrink/t", b"\x05")
    assert until(lambda: sub.get_stats()["receive_count"] == 6)
    assert sub.get_buffer_size() == 5  # appended one, removed one
    sub.shutdown()


def test_buffered_subscriber(session, logs):
    sub = BufferedSubscriber("many/t", session=session, deserializer=None)
    assert sub.buffer_size == 100
    assert logs.messages("DEBUG")[-1] == "Created buffered subscriber for 'many/t' with buffer size 100"
    send(session, "many/t", *[str(i).encode() for i in range(101)])
    assert until(lambda: sub.get_stats()["receive_count"] == 101)
    buffer = sub.get_buffer()
    assert len(buffer) == 100 and buffer[0] == b"1" and buffer[-1] == b"100"
    assert sub.get_buffer_size() == sub.get_stats()["buffer_size"] == 100
    sub.clear_buffer()
    assert sub.get_buffer() == [] and sub.get_buffer_size() == 0
    assert sub.get_latest() == b"100" and sub.get_stats()["receive_count"] == 101
    send(session, "many/t", b"next")
    assert until(lambda: sub.get_buffer() == [b"next"])
    sub.shutdown()


def test_failed_base_construction_logs_no_buffered_line(session, logs):
    with pytest.raises(Exception):
        BufferedSubscriber("bad//key", session=session)
    assert not any(m.startswith("Created buffered") for m in logs.messages())
    assert logs.messages("ERROR")[0].startswith("Failed to create subscriber for 'bad//key': ")


def test_callback_errors_are_logged_and_the_message_kept(session, logs):
    def explode(message):
        raise RuntimeError(f"bad {message!r}")

    sub = Subscriber("cb/t", explode, session=session, deserializer=None)
    send(session, "cb/t", b"a", b"b")
    assert until(lambda: len(logs.messages("ERROR")) == 2)
    assert logs.messages("ERROR") == ["Error in subscriber callback for 'cb/t': bad b'a'",
                                      "Error in subscriber callback for 'cb/t': bad b'b'"]
    assert sub.get_stats()["receive_count"] == 2 and sub.get_buffer() == [b"b"]
    sub.shutdown()


def test_decode_errors_are_logged_and_the_sample_dropped(session, logs):
    seen = []

    def picky(data):
        if data == b"bad":
            raise ValueError("not a message")
        return data

    sub = Subscriber("dec/t", seen.append, session=session, deserializer=picky)
    send(session, "dec/t", b"bad", b"good")
    assert until(lambda: seen == [b"good"])
    assert logs.messages("ERROR") == ["Failed to decode message on 'dec/t': not a message"]
    assert sub.get_stats()["receive_count"] == 1 and sub.get_buffer() == [b"good"]

    auto = Subscriber("dec/auto", seen.append, session=session)
    send(session, "dec/auto", b"\xfe\x00")  # no such type byte
    assert until(lambda: len(logs.messages("ERROR")) == 2)
    assert logs.messages("ERROR")[1].startswith("Failed to decode message on 'dec/auto': ")
    assert auto.get_stats()["receive_count"] == 0 and auto.get_latest() is None
    send(session, "dec/auto", b"\x09ok")  # later samples are still handled
    assert until(lambda: auto.get_latest() == "ok")
    sub.shutdown()
    auto.shutdown()


def test_false_codec_and_callback_count_as_absent(session):
    class Falsy:
        def __bool__(self):
            return False

        def __call__(self, value):
            raise AssertionError("called")

    sub = Subscriber("falsy/t", Falsy(), session=session, deserializer=Falsy())
    send(session, "falsy/t", b"raw")
    assert until(lambda: sub.get_latest() == b"raw")
    sub.shutdown()


def test_wait_for_message(session):
    sub = Subscriber("wait/t", session=session, deserializer=None)
    send(session, "wait/t", b"old")
    assert until(lambda: sub.get_latest() == b"old")
    assert sub.wait_for_message(0) is None
    assert sub.wait_for_message(-1) is None
    start = time.time()
    assert sub.wait_for_message(0.2) is None  # a message from before the call does not count
    assert time.time() - start >= 0.2
    timer = threading.Timer(0.1, send, (session, "wait/t", b"new"))
    timer.start()
    assert sub.wait_for_message(5.0) == b"new"
    timer.join()
    sub.shutdown()


# The waits check every 0.05 s and return the latest message of those that
# arrived meanwhile: a loop on one skips messages of a 50 Hz topic, which a
# callback on the same topic receives every one of.
WAITS = {
    "Subscriber.wait_for_message": lambda sub, manager: sub.wait_for_message(0.5),
    "SubscriberManager.wait_for_message": lambda sub, manager: manager.wait_for_message("loop/t", 0.5),
    "the one-call wait_for_message": lambda sub, manager: tolvar.wait_for_message("loop/t", 0.5),
}


@pytest.mark.parametrize("wait", WAITS.values(), ids=WAITS.keys())
def test_a_wait_loop_skips_messages_a_callback_receives(wait):
    count = 50
    received = []
    sub = Subscriber("loop/t", received.append)
    manager = tolvar.SubscriberManager()
    manager.add("loop/t")
    pub = Publisher("loop/t", qos=RELIABLE)
    done = threading.Event()

    def publish_at_50_hz():
        for i in range(count):
            pub.publish(i)
            time.sleep(0.02)
        done.set()

    publisher = threading.Thread(target=publish_at_50_hz)
    publisher.start()
    waited = []
    try:
        while not done.is_set():
            message = wait(sub, manager)
            if message is not None:
                waited.append(message)
    finally:
        publisher.join(30)
    assert until(lambda: len(received) == count)
    assert received == list(range(count))
    assert waited == sorted(set(waited)) and set(waited) <= set(received)
    assert 0 < len(waited) < count
    manager.shutdown()
    sub.shutdown()
    pub.shutdown()


def test_a_none_message_is_counted(session):
    sub = Subscriber("none/t", session=session)
    send(session, "none/t", b"")  # the automatic decoder gives None for an empty payload
    assert until(lambda: sub.get_stats()["receive_count"] == 1)
    assert sub.get_latest() is None and sub.get_buffer() == [None]
    sub.shutdown()


def test_standalone_mode_registers_and_shutdown_is_repeatable(logs):
    sub = Subscriber("alone/t", deserializer=None, config=loopback_config(), qos={"priority": ["ignored"]})
    manager = tolvar.get_session_manager()
    assert manager._subscribers["alone/t"] is sub and sub.session is manager._session
    assert "Created standalone subscriber for 'alone/t'" in logs.messages("INFO")
    sub.shutdown()
    sub.shutdown()
    assert "alone/t" not in manager._subscribers
    assert logs.messages("WARNING") == []


def test_node_mode(session, logs):
    sub = Subscriber("node/t", session=session, config="/does/not/exist.json")
    assert sub._managed_session is False and sub.session is session
    assert "Created subscriber for topic 'node/t'" in logs.messages("DEBUG")
    assert tolvar.get_active_topics()["subscribers"] == []
    sub.shutdown()


def test_shutdown_of_an_older_subscriber_keeps_the_newer_receiving_and_registered():
    first = Subscriber("same/t", deserializer=None, config=loopback_config())
    second = Subscriber("same/t", deserializer=None)
    manager = tolvar.get_session_manager()
    first.shutdown()
    assert manager._subscribers["same/t"] is second
    send(manager._session, "same/t", b"x")
    assert until(lambda: second.get_latest() == b"x")
    tolvar.cleanup_session()
    assert "same/t" not in manager._subscribers


def test_usable_before_the_constructor_returns(session, monkeypatch, logs):
    """Samples delivered while the declaration is being made find every field."""
    unraisable = []
    monkeypatch.setattr("sys.unraisablehook", unraisable.append)
    pub = Publisher("early/t", session=session, serializer=None, qos=RELIABLE)
    stop = threading.Event()

    def flood():
        while not stop.is_set():
            pub.publish(b"x")

    t = threading.Thread(target=flood)
    t.start()
    try:
        subs = [Subscriber("early/t", session=session, deserializer=None) for _ in range(20)]
        assert until(lambda: all(s.get_stats()["receive_count"] > 0 for s in subs))
    finally:
        stop.set()
        t.join(10)
    assert unraisable == [] and logs.messages("ERROR") == []
    for s in subs:
        s.shutdown()
    pub.shutdown()


def test_shutdown_from_inside_the_callback(session, logs):
    done = threading.Event()
    holder = {}

    def stop_myself(message):
        holder["sub"].shutdown()
        holder["sub"].shutdown()
        done.set()

    holder["sub"] = Subscriber("self/t", stop_myself, session=session, deserializer=None)
    send(session, "self/t", b"1")
    assert done.wait(5)
    assert logs.messages("WARNING") == []


def test_finalised_in_its_own_callback_without_deadlock(session):
    done = threading.Event()
    box = {}

    def drop(message):
        sub = box.pop("sub", None)
        if sub is not None:
            sub.shutdown()   # undeclared: Zenoh lets go of the callback
            del sub          # the last reference goes here, on the callback thread
            gc.collect()
        done.set()

    box["sub"] = Subscriber("fin/t", drop, session=session, deserializer=None)
    send(session, "fin/t", b"1")
    assert done.wait(5)


class FakePayload:
    def __init__(self, data):
        self.data = data

    def to_bytes(self):
        return self.data


class FakeSample:
    def __init__(self, data):
        self.payload = FakePayload(data)


def test_samples_of_any_kind_and_a_patched_payload_type_are_read(session, monkeypatch):
    sub = Subscriber("fake/t", session=session, buffer_size=5)
    send(session, "fake/t", 1, serializer=tolvar.UNSET)      # a real Zenoh sample first
    assert until(lambda: sub.get_latest() == 1)
    sub._on_sample(FakeSample(serialize_auto("py")))  # then an object that only looks like one
    assert sub.get_latest() == "py"
    monkeypatch.setattr(zenoh.ZBytes, "to_bytes", lambda self: serialize_auto("patched"))
    send(session, "fake/t", 2, serializer=tolvar.UNSET)
    assert until(lambda: sub.get_latest() == "patched")
    monkeypatch.undo()
    send(session, "fake/t", 3, serializer=tolvar.UNSET)
    assert until(lambda: sub.get_latest() == 3)
    assert sub.get_buffer() == [1, "py", "patched", 3]
    sub.shutdown()


def test_subclass_sample_hook_is_called(session):
    seen = []

    class Tagged(Subscriber):
        def _on_sample(self, sample):
            seen.append(str(sample.key_expr))
            super()._on_sample(sample)

    sub = Tagged("hook/t", session=session, deserializer=None)
    send(session, "hook/t", b"1")
    assert until(lambda: sub.get_latest() == b"1")
    assert seen == ["hook/t"]
    sub.shutdown()


def test_locks_behave_like_threading_locks(session):
    sub = Subscriber("lock/t", session=session, deserializer=None)
    for lock in (sub._lock, sub._buffer_lock):
        assert lock.acquire() is True
        assert lock.locked()
        assert lock.acquire(False) is False
        assert lock.acquire(timeout=0.05) is False
        lock.release()
        with pytest.raises(RuntimeError):
            lock.release()
        with lock:
            assert lock.locked()
        assert not lock.locked()
    with sub._lock:  # a sample arriving now waits, it is not lost
        send(session, "lock/t", b"held")
        time.sleep(0.1)
        assert sub._receive_count == 0
    assert until(lambda: sub.get_latest() == b"held")
    sub.shutdown()


def test_fields_are_plain_to_read_and_assign(session):
    sub = Subscriber("fields/t", session=session, deserializer=None)
    seen = []
    sub.callback = seen.append
    sub.deserializer = bytes.upper
    send(session, "fields/t", b"abc")
    assert until(lambda: seen == [b"ABC"])
    assert (sub._receive_count, sub._latest_message, sub._message_buffer) == (1, b"ABC", [b"ABC"])
    sub._receive_count = 10
    sub._last_receive_time_ns = None
    assert sub.get_stats()["receive_count"] == 10 and sub.get_stats()["last_receive_time_ns"] is None
    sub.shutdown()


def test_a_subscriber_in_a_reference_cycle_is_collected():
    import weakref

    class Declaration:
        def undeclare(self):
            pass

    class FakeSession:  # holds no reference to the callback, unlike Zenoh until it lets go
        def declare_subscriber(self, topic, callback):
            return Declaration()

    class Owner:
        def __init__(self):
            self.sub = Subscriber("cycle/t", self.on_message, session=FakeSession(), deserializer=None)

        def on_message(self, message):
            pass

    owner = Owner()
    owner.sub.shutdown()
    ref = weakref.ref(owner.sub)
    del owner
    gc.collect()
    assert ref() is None
