"""Error texts that UTF-8 cannot hold: an exception whose message has a lone
surrogate (what os.fsdecode makes of a file name that is not UTF-8) goes
through every path that logs, replies or stores an error as its text, with the
surrogate written as a backslash escape, and each path goes on as it does for
any other error: nothing reported as unraisable, no thread ended by its
exception, the service client answered at once."""

import sys
import threading
import time

import pytest

from tolvar import (BufferedSubscriber, Publisher, PublisherManager, Service, ServiceClient, Subscriber,
                    SubscriberManager)
from tolvar.serialization import deserialize_auto
from tolvar.utils import PeriodicExecutor, RateLimiter

from node_doubles import wait_until as until

MESSAGE = "cannot read /data/\udcff.bin"
TEXT = "cannot read /data/\\udcff.bin"
RELIABLE = {"reliability": "reliable", "congestion_control": "block"}


def fail(*args):
    raise ValueError(MESSAGE)


@pytest.fixture
def escaped(monkeypatch):
    """What reaches Python's last-resort reporting: unraisable errors and
    exceptions that end a thread."""
    seen = []
    monkeypatch.setattr(sys, "unraisablehook", lambda info: seen.append(("unraisable", info.exc_value)))
    monkeypatch.setattr(threading, "excepthook", lambda info: seen.append(("thread", info.exc_value)))
    return seen


def subscriber_callback():
    got = []

    def callback(message):
        got.append(message)
        fail()

    Subscriber("err/sub", callback)
    Publisher("err/sub", qos=RELIABLE).publish(7)
    assert until(lambda: got == [7])
    return "Error in subscriber callback for 'err/sub': "


def buffered_subscriber():
    sub = BufferedSubscriber("err/buf", callback=fail, buffer_size=4)
    Publisher("err/buf", qos=RELIABLE).publish(7)
    assert until(lambda: sub.get_buffer() == [7])
    return "Error in subscriber callback for 'err/buf': "


def subscriber_deserializer():
    Subscriber("err/dec", deserializer=fail)
    Publisher("err/dec", qos=RELIABLE, serializer=None).publish(b"raw")
    return "Failed to decode message on 'err/dec': "


def publisher_serializer():
    pub = Publisher("err/pub", serializer=fail)
    with pytest.raises(ValueError) as raised:
        pub.publish(7)
    assert str(raised.value) == MESSAGE  # raised again unchanged
    return "Failed to publish on 'err/pub': "


def manager_publish_all():
    with PublisherManager() as manager:
        manager.add("err/all", serializer=fail)
        manager.publish_all(7)
    return "Error publishing to 'err/all': "


def manager_callback():
    got = []

    def callback(message):
        got.append(message)
        fail()

    with SubscriberManager() as manager:
        manager.add("err/msub", callback=callback)
        Publisher("err/msub", qos=RELIABLE).publish(7)
        assert until(lambda: got == [7])
    return "Error in subscriber callback for 'err/msub': "


def service_handler():
    with Service("err/svc", fail):
        start = time.monotonic()
        assert ServiceClient("err/svc", timeout=5.0).call({"x": 1}) is None
        # The error reply comes at once; the client does not wait out its time-out.
        assert time.monotonic() - start < 2.5
        reply = ServiceClient("err/svc", response_deserializer=None).call(1)
        assert deserialize_auto(reply) == {"error": TEXT, "type": "service_handler_error"}
    return "Service error from 'err/svc': "


def service_encoder():
    with Service("err/enc", lambda request: 1, response_serializer=fail):
        start = time.monotonic()
        assert ServiceClient("err/enc", timeout=5.0).call(1) is None
        assert time.monotonic() - start < 2.5
    return "Service handler error for 'err/enc': "


def client_encoder():
    assert ServiceClient("err/cenc", request_serializer=fail).call(1) is None
    return "Failed to call service 'err/cenc': "


def client_decoder():
    with Service("err/cdec", lambda request: request):
        assert ServiceClient("err/cdec", response_deserializer=fail, timeout=5.0).call(1) is None
    return "Failed to call service 'err/cdec': "


def async_callback():
    done = threading.Event()

    def callback(response):
        done.set()
        fail()

    with Service("err/async", lambda request: request):
        ServiceClient("err/async", timeout=5.0).call_async(1, callback)
        assert done.wait(5.0)
        time.sleep(0.1)
    return "Error in async callback for 'err/async': "


def periodic_executor():
    executor = PeriodicExecutor(fail, 100.0)
    executor.start()
    assert until(lambda: not executor.is_running())
    executor.stop()
    # The stored error is the exception's own text.
    assert executor.get_stats()["exception"] == MESSAGE
    return "Error in periodic executor: "


CASES = [subscriber_callback, buffered_subscriber, subscriber_deserializer, publisher_serializer,
         manager_publish_all, manager_callback, service_handler, service_encoder, client_encoder,
         client_decoder, async_callback, periodic_executor]


@pytest.mark.parametrize("case", CASES, ids=[c.__name__ for c in CASES])
def test_error_with_a_surrogate_is_logged_with_its_text(case, logs, escaped):
    expected = case() + TEXT
    assert until(lambda: expected in logs.messages("ERROR"), timeout=5.0), logs.records
    time.sleep(0.05)
    assert escaped == []


def test_rate_limiter_names_a_rate_whose_text_has_a_surrogate():
    class Rate(float):
        def __str__(self):
            return "-1 \udcff"

    with pytest.raises(ValueError, match=r"^Rate must be positive, got -1 \\udcff$"):
        RateLimiter(Rate(-1.0))
