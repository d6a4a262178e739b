"""The one-call functions: each creates a standalone endpoint, does one act and,
where the act is over, shuts the endpoint down without disturbing the
registry entries of other endpoints."""

import threading
import time

import pytest

import tolvar
from tolvar.api import convenience
from tolvar.api.convenience import (call_service, get_latest, publish, serve, subscribe,
                                    subscribe_once, wait_for_message)
from tolvar.api.publisher import Publisher
from tolvar.api.service import Service
from tolvar.api.subscriber import Subscriber


def registry(kind):
    return tolvar.get_session_manager().get_stats()[kind]


def publish_soon(topic, message, delay=0.2, **kwargs):
    """Publishes once `delay` seconds from now, from another thread."""
    timer = threading.Timer(delay, lambda: publish(topic, message, **kwargs))
    timer.start()
    return timer


def test_serve_and_call_service(logs):
    svc = serve("conv/double", lambda r: r * 2)
    assert isinstance(svc, Service) and registry("services")["conv/double"] is svc
    assert call_service("conv/double", 21) == 42
    assert call_service("conv/double", request=b"\x01", timeout=2.0, request_serializer=None,
                        response_deserializer=None) is None  # undecodable: no reply
    assert logs.messages("WARNING") == ["No response from service 'conv/double' within 2.0s"]
    svc.shutdown()
    assert tolvar.get_active_services() == []


def test_serve_with_raw_codecs_and_dropped_reference():
    serve("conv/raw", lambda r: r[::-1], request_deserializer=None, response_serializer=None)
    assert call_service("conv/raw", b"abc", request_serializer=None, response_deserializer=None) == b"cba"


def test_call_service_without_a_service_times_out(logs):
    tolvar.get_session()  # opened before, so that only the call is timed
    start = time.monotonic()
    assert call_service("conv/nobody", {"a": 1}, timeout=0.3) is None
    assert 0.28 <= time.monotonic() - start < 1.0
    assert logs.messages("WARNING") == ["No response from service 'conv/nobody' within 0.3s"]


def test_publish_reaches_a_subscriber_and_leaves_no_publisher():
    received = []
    got = threading.Event()
    sub = subscribe("conv/topic", lambda m: (received.append(m), got.set()))
    assert isinstance(sub, Subscriber) and registry("subscribers")["conv/topic"] is sub
    publish("conv/topic", {"n": 1})
    assert got.wait(5)
    assert received == [{"n": 1}]
    assert "conv/topic" not in registry("publishers")
    sub.shutdown()


def test_publish_keeps_another_publisher_registered():
    other = Publisher("conv/kept")
    publish("conv/kept", "hello")
    assert registry("publishers")["conv/kept"] is other
    other.shutdown()
    assert "conv/kept" not in registry("publishers")


def test_concurrent_one_call_publishes_keep_the_registered_publisher():
    other = Publisher("conv/busy")
    errors = []

    def worker():
        try:
            for i in range(20):
                publish("conv/busy", i)
        except Exception as e:  # pragma: no cover - reported below
            errors.append(e)

    threads = [threading.Thread(target=worker) for _ in range(6)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(30)
    assert errors == []
    assert registry("publishers")["conv/busy"] is other
    other.shutdown()


def test_publish_failure_propagates_after_shutdown():
    def encoder(value):
        raise ValueError("cannot encode")

    with pytest.raises(ValueError, match="cannot encode"):
        publish("conv/bad", 1, serializer=encoder)
    assert "conv/bad" not in registry("publishers")
    other = Publisher("conv/bad")
    with pytest.raises(ValueError, match="cannot encode"):
        publish("conv/bad", 1, serializer=encoder)
    assert registry("publishers")["conv/bad"] is other
    other.shutdown()


@pytest.mark.parametrize("wait", [
    lambda topic: subscribe_once(topic, timeout=3.0),
    lambda topic: wait_for_message(topic, 3.0),
    lambda topic: get_latest(topic, timeout=3.0),
])
def test_one_off_waits_return_the_next_message(wait):
    timer = publish_soon("conv/once", [1, 2, 3])
    try:
        assert wait("conv/once") == [1, 2, 3]
    finally:
        timer.join()
    assert "conv/once" not in registry("subscribers")


def test_one_off_wait_with_raw_bytes():
    timer = publish_soon("conv/raw-once", b"\x00\x01")
    try:
        assert subscribe_once("conv/raw-once", 3.0, None, None) == b"\x00\x01"
    finally:
        timer.join()


@pytest.mark.parametrize("function, default", [(get_latest, 1.0), (wait_for_message, 5.0),
                                               (subscribe_once, 5.0)])
def test_default_time_outs(function, default, monkeypatch):
    seen = []

    class Recorder:
        def __init__(self, topic, config=None, deserializer=None):
            pass

        def wait_for_message(self, timeout):
            seen.append(timeout)

        def shutdown(self):
            pass

    monkeypatch.setattr(convenience, "Subscriber", Recorder)
    assert function("conv/t") is None
    assert seen == [default]


def test_get_latest_without_publisher_returns_none_after_its_time_out():
    tolvar.get_session()  # opened before, so that only the call is timed
    start = time.monotonic()
    assert get_latest("conv/silent", timeout=0.3) is None
    assert 0.28 <= time.monotonic() - start < 1.0


def test_get_latest_waits_for_a_message_published_after_the_call():
    published = [-1]
    stop = threading.Event()
    pub = Publisher("conv/50hz")

    def publish_at_50_hz():
        i = 0
        while not stop.is_set():
            pub.publish(i)
            published[0] = i
            i += 1
            time.sleep(0.02)

    publisher = threading.Thread(target=publish_at_50_hz)
    publisher.start()
    try:
        for _ in range(3):
            before = published[0]  # every message up to this one went out before the call
            message = get_latest("conv/50hz", timeout=5.0)
            assert isinstance(message, int) and message > before
    finally:
        stop.set()
        publisher.join(10)
    pub.shutdown()


def test_get_latest_returns_nothing_stored_where_kept_subscribers_return_it_at_once():
    sub = Subscriber("conv/stored")
    comm = tolvar.CommunicationManager()
    comm.add_subscriber("conv/stored")
    publish("conv/stored", "old")
    deadline = time.monotonic() + 5
    while (sub.get_latest(), comm.get_latest("conv/stored")) != ("old", "old") and time.monotonic() < deadline:
        time.sleep(0.01)
    start = time.monotonic()
    assert get_latest("conv/stored", timeout=0.3) is None  # nothing published meanwhile
    assert time.monotonic() - start >= 0.28
    # Nothing is published from here on: these return what they stored, or
    # they would not return it at all.
    assert sub.get_latest() == "old"
    assert comm.get_latest("conv/stored") == "old"
    assert comm.subscribers.get_latest("conv/stored") == "old"
    comm.shutdown()
    sub.shutdown()


def test_one_off_wait_keeps_another_subscriber_registered():
    other = Subscriber("conv/watched")
    assert get_latest("conv/watched", timeout=0.1) is None
    assert registry("subscribers")["conv/watched"] is other
    other.shutdown()
    assert "conv/watched" not in registry("subscribers")


def test_get_latest_and_wait_for_message_go_through_subscribe_once(monkeypatch):
    calls = []
    monkeypatch.setattr(convenience, "subscribe_once",
                        lambda topic, timeout, config, deserializer: calls.append(
                            (topic, timeout, config, deserializer)) or "msg")
    assert get_latest("a") == "msg" and wait_for_message("b", 2.0, "cfg", None) == "msg"
    assert calls == [("a", 1.0, None, tolvar.UNSET), ("b", 2.0, "cfg", None)]


def test_failed_creation_leaves_the_next_call_unaffected(monkeypatch):
    class Refused:
        def __init__(self, *args, **kwargs):
            raise RuntimeError("no publisher today")

    monkeypatch.setattr(convenience, "Publisher", Refused)
    with pytest.raises(RuntimeError, match="no publisher today"):
        publish("conv/later", 1)
    monkeypatch.undo()
    other = Publisher("conv/later")
    publish("conv/later", 2)
    assert registry("publishers")["conv/later"] is other
    other.shutdown()
