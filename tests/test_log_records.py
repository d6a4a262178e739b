"""Log records name the module and the function that logged them, as a
Python module's records would, on the caller's thread and on Zenoh's: so
logger.disable() and sink filters work per module."""

import threading
import time

import numpy as np
import pytest
from loguru import logger

import tolvar
from tolvar.api.publisher import Publisher
from tolvar.api.service import ServiceClient
from tolvar.api.subscriber import Subscriber
from tolvar.patterns import Node, PublisherManager
from tolvar.serialization import (deserialize_auto, deserialize_depth, deserialize_image, serialize_depth,
                                  serialize_image)
from tolvar.serialization.image import utils as image_utils
from tolvar.serialization.protobuf import image_pb2
from tolvar.utils import PeriodicExecutor


@pytest.fixture
def records():
    seen = []

    def sink(message):
        r = message.record
        seen.append((r["name"], r["function"], r["level"].name, r["message"], r["thread"].name))

    handler = logger.add(sink, level="DEBUG", format="{message}")
    yield seen
    logger.remove(handler)


def wait_until(predicate, timeout=5.0):
    deadline = time.monotonic() + timeout
    while not predicate() and time.monotonic() < deadline:
        time.sleep(0.01)
    return predicate()


def raising(*_):
    raise RuntimeError("boom")


def delivered_to(callback=None, deserializer=None):
    """Publishes to a standalone subscriber until a first message has gone
    through `deserializer` and `callback` (either may raise) and a later one
    has arrived: Zenoh runs one subscriber's callbacks one after another, so
    whatever the first one logged is logged by then."""
    seen = []
    later = threading.Event()

    def decode(data):
        if not seen and deserializer is not None:
            seen.append(data)
            deserializer(data)
        return deserialize_auto(data)

    def on_message(message):
        if seen:
            later.set()
            return
        seen.append(message)
        if callback is not None:
            callback(message)

    sub = Subscriber("log/t", callback=on_message, deserializer=decode)
    pub = Publisher("log/t")
    assert wait_until(lambda: (pub.publish(1), later.wait(0.05))[1])
    pub.shutdown()
    sub.shutdown()


def periodic_error():
    executor = PeriodicExecutor(raising, 200)
    executor.start()
    wait_until(lambda: not executor.is_running())
    executor.stop()


def periodic_start_stop():
    executor = PeriodicExecutor(lambda: None, 200)
    executor.start()
    executor.stop()


def failing_service_call():
    srv = tolvar.serve("log/srv", raising)
    tolvar.call_service("log/srv", 1, timeout=2.0)
    srv.shutdown()


def node_life():
    node = Node("n", namespace="ns")
    node.create_publisher("x")
    node.log_warning("hi")
    node.shutdown()


def manager_misses():
    manager = PublisherManager()
    manager.add("log/m")
    manager.add("log/m")
    manager.publish("log/none", 1)
    manager.shutdown()


def odd_encodings():
    image = image_pb2.RGBImage()
    image.ParseFromString(serialize_image(np.zeros((8, 8, 3), np.uint8)))
    image.encoding = "webp"
    deserialize_image(image.SerializeToString())
    depth = image_pb2.DepthImage()
    depth.ParseFromString(serialize_depth(np.zeros((4, 4), np.float32)))
    depth.encoding = "bmp"
    deserialize_depth(depth.SerializeToString())


def jpeg_fallback(monkeypatch):
    class Broken:
        def encode(self, img, quality):
            raise OSError("broke")

    monkeypatch.setattr(image_utils, "_JPEG_ENCODER", Broken())
    serialize_image(np.zeros((8, 8, 3), np.uint8))


# action, the start of a message, the (module, function) pairs that log it
CASES = [
    (lambda mp: Publisher("log/p").shutdown(), "Created shared Zenoh session", {("tolvar.core.session", "get_session")}),
    (lambda mp: Publisher("log/p").shutdown(), "Created standalone publisher for 'log/p'",
     {("tolvar.api.publisher", "__init__")}),
    (lambda mp: Publisher("log/p").shutdown(), "Registered publisher for 'log/p'",
     {("tolvar.core.session", "register_publisher")}),
    (lambda mp: Publisher("log/p", qos={"priority": "urgent"}).shutdown(), "Unknown QoS value",
     {("tolvar.api.publisher", "__init__")}),
    (lambda mp: pytest.raises(RuntimeError, Publisher("log/p", serializer=raising).publish, 1),
     "Failed to publish on 'log/p'", {("tolvar.api.publisher", "publish")}),
    (lambda mp: delivered_to(raising), "Error in subscriber callback for 'log/t'",
     {("tolvar.api.subscriber", "_on_sample")}),
    (lambda mp: delivered_to(deserializer=raising), "Failed to decode message on 'log/t'",
     {("tolvar.api.subscriber", "_on_sample")}),
    (lambda mp: failing_service_call(), "Service handler error for 'log/srv'", {("tolvar.api.service", "_on_query")}),
    (lambda mp: failing_service_call(), "Service error from 'log/srv'", {("tolvar.api.service", "call")}),
    (lambda mp: ServiceClient("log/none", timeout=0.1).call(1), "No response from service 'log/none'",
     {("tolvar.api.service", "call")}),
    (lambda mp: node_life(), "Created publisher for topic 'ns/x'",
     {("tolvar.api.publisher", "__init__"), ("tolvar.patterns.node", "create_publisher")}),
    (lambda mp: node_life(), "[n] hi", {("tolvar.patterns.node", "log_warning")}),
    (lambda mp: node_life(), "Shutting down node 'n'", {("tolvar.patterns.node", "shutdown")}),
    (lambda mp: manager_misses(), "Publisher for 'log/m' already exists", {("tolvar.patterns.manager", "add")}),
    (lambda mp: manager_misses(), "No publisher for topic 'log/none'", {("tolvar.patterns.manager", "publish")}),
    (lambda mp: manager_misses(), "PublisherManager shutdown", {("tolvar.patterns.manager", "shutdown")}),
    (lambda mp: periodic_start_stop(), "Started periodic executor", {("tolvar.utils.rate_limiter", "start")}),
    (lambda mp: periodic_error(), "Error in periodic executor: boom", {("tolvar.utils.rate_limiter", "_run")}),
    (lambda mp: odd_encodings(), "Unknown encoding 'webp'", {("tolvar.serialization.image.rgb", "deserialize_image")}),
    (lambda mp: odd_encodings(), "Unknown encoding 'bmp'", {("tolvar.serialization.image.depth", "deserialize_depth")}),
    (jpeg_fallback, "TurboJPEG encoding failed", {("tolvar.serialization.image.utils", "encode_jpeg")}),
    (lambda mp: (Publisher("log/p"), tolvar.cleanup_session()), "Cleaning up SessionManager resources",
     {("tolvar.core.session", "cleanup")}),
]


@pytest.mark.parametrize("action, text, origins", CASES, ids=[c[1] for c in CASES])
def test_records_name_their_module_and_function(records, monkeypatch, action, text, origins):
    action(monkeypatch)
    assert {(name, function) for name, function, _, message, _ in records if message.startswith(text)} == origins


def test_records_from_zenoh_threads_carry_their_origin(records):
    delivered_to(raising)
    found = {(n, f, lv, t) for n, f, lv, m, t in records if m.startswith("Error in subscriber callback")}
    assert found and all(origin[:3] == ("tolvar.api.subscriber", "_on_sample", "ERROR") for origin in found)
    assert threading.current_thread().name not in {origin[3] for origin in found}


def test_a_disabled_package_is_silent_and_filters_match_modules(records):
    serialization_only = []
    handler = logger.add(serialization_only.append, level="DEBUG", filter="tolvar.serialization",
                         format="{message}")
    logger.disable("tolvar.api")
    try:
        delivered_to(raising)  # its error is logged on a Zenoh thread
        Node("quiet").log_info("still here")
        odd_encodings()
    finally:
        logger.enable("tolvar.api")
        logger.remove(handler)
    names = {name for name, *_ in records}
    assert not any(name.startswith("tolvar.api") for name in names)
    assert {"tolvar.core.session", "tolvar.patterns.node", "tolvar.serialization.image.rgb"} <= names
    assert [str(m).strip() for m in serialization_only] == ["Unknown encoding 'webp', trying JPEG",
                                                            "Unknown encoding 'bmp', trying PNG"]

    records.clear()
    delivered_to(raising)
    assert any(name == "tolvar.api.subscriber" and message.startswith("Error in subscriber callback")
               for name, _, _, message, _ in records)
