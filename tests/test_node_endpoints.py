"""Nodes with the real endpoints over the loopback session: messages and
requests pass under the node's namespace, shutdown undeclares and unregisters,
and shutting down from inside a callback or from two threads is safe."""

import gc
import threading
import time

import numpy as np
import pytest

import tolvar
from tolvar import Node

from node_doubles import wait_until


@pytest.fixture
def node():
    n = Node("robot", namespace="r1")
    yield n
    n.shutdown()


def test_publish_and_subscribe_under_the_namespace(node):
    received = []
    sub = node.create_subscriber("/camera", received.append)
    pub = node.create_publisher("camera")
    assert pub.topic == sub.topic == "r1/camera"
    image = np.zeros((48, 64, 3), dtype=np.uint8)
    assert wait_until(lambda: (pub.publish({"n": 1}), received)[1], 5.0)
    pub.publish(image)
    assert wait_until(lambda: any(isinstance(m, np.ndarray) for m in received))
    assert received[0] == {"n": 1}
    assert [m for m in received if isinstance(m, np.ndarray)][0].shape == (48, 64, 3)
    assert sub.get_stats()["topic"] == "r1/camera"
    sm = tolvar.get_session_manager()
    assert sm._publishers["r1/camera"] is pub and sm._subscribers["r1/camera"] is sub


def test_service_and_client_under_the_namespace(node):
    node.create_service("/add", lambda req: req["a"] + req["b"])
    client = node.create_service_client("add", timeout=2.0)
    assert wait_until(lambda: client.call({"a": 2, "b": 3}, timeout=0.5) == 5)
    assert "r1/add" in tolvar.get_active_services()


def test_rate_limited_publisher_paces_and_a_bad_rate_stores_nothing(node, logs):
    pub = node.create_rate_limited_publisher("cmd", 50)
    assert pub.get_rate() == 50
    start = time.monotonic()
    for i in range(10):
        pub.publish(i)
    assert time.monotonic() - start > 0.1
    with pytest.raises(ValueError, match="Rate must be positive, got 0"):
        node.create_rate_limited_publisher("other", 0)
    assert list(node.publishers) == ["r1/cmd"]
    assert "other" not in str(tolvar.get_active_topics())
    gc.collect()
    assert logs.messages("WARNING") == []


def test_shutdown_undeclares_and_unregisters(node):
    received = []
    node.create_subscriber("t", received.append)
    pub = node.create_publisher("t")
    assert wait_until(lambda: (pub.publish(1), received)[1])
    node.shutdown()
    assert tolvar.get_active_topics() == {"publishers": [], "subscribers": []}
    time.sleep(0.2)   # a sample already handed to the callback may still land
    count = len(received)
    other = Node("other", namespace="r1")
    try:
        other_pub = other.create_publisher("t")
        for _ in range(5):
            other_pub.publish(2)
            time.sleep(0.02)
    finally:
        other.shutdown()
    assert len(received) == count


def test_shutdown_from_inside_a_callback_does_not_hang(node):
    done = threading.Event()

    def on_message(message):
        if not done.is_set():
            node.shutdown()
            done.set()

    node.create_subscriber("stop", on_message)
    with Node("sender", namespace="r1") as sender:
        pub = sender.create_publisher("stop")
        assert wait_until(lambda: (pub.publish("now"), done.is_set())[1])
    assert node._running is False


def test_stop_from_another_thread_while_spinning(node, logs):
    received = []
    node.create_subscriber("t", received.append)
    pub = node.create_publisher("t")

    def work_then_stop():
        wait_until(lambda: (pub.publish(1), received)[1])
        wait_until(lambda: node._running)   # a stop before spin() starts would be overridden
        node.shutdown()

    threading.Thread(target=work_then_stop).start()
    node.spin()
    assert received
    assert logs.messages("ERROR") == [] and logs.messages("WARNING") == []


def test_endpoint_and_factory_each_write_the_creation_line(node, logs):
    node.create_publisher("a")
    node.create_subscriber("a", None)
    node.create_service_client("c")
    debug = logs.messages("DEBUG")
    for line in ("Created publisher for topic 'r1/a'", "Created subscriber for topic 'r1/a'",
                 "Created service client for 'r1/c'"):
        assert debug.count(line) == 2, line

