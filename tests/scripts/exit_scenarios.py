"""Ends the program while daemon threads are busy in tolvar's blocking calls
and in user code that tolvar calls (serializers, deserializers, callbacks,
handlers, subclass overrides, a log sink), much of it letting go of the GIL
in C (zlib, time.sleep, image coding). The process must exit with status 0.

    python exit_scenarios.py KIND[,KIND...]

Every kind named runs at once, on the shared session that
TOLVAR_ZENOH_CONFIG names. The program ends after a random pause once every
thread is under way (most of them once round their loop).
"""

import os
import random
import sys
import threading
import time
import zlib

import numpy as np
from loguru import logger

import tolvar
from tolvar import (Node, Publisher, PublisherManager, RateLimitedPublisher, Service, ServiceClient,
                    Subscriber)
from tolvar.serialization import (deserialize_depth, serialize_depth, serialize_image, serialize_numpy,
                                  serialize_pickle)
from tolvar.utils import PeriodicExecutor

BLOB = os.urandom(64 * 1024) * 8  # 512 KB that zlib takes a few milliseconds over
CHUNK = BLOB[:64 * 1024]
SERVICE = "exit/service"
TOPIC = "exit/topic"
started = threading.Semaphore(0)
threads = 0


def loop(body, *args, first_round=True):
    """Runs body(*args) for ever on a daemon thread, which counts as started
    once the first round is done (or at once). Calls fail once the exit has
    closed the session: the loop goes on regardless."""
    global threads

    def run():
        if first_round:
            body(*args)
        started.release()
        while True:
            try:
                body(*args)
            except Exception:
                pass

    threads += 1
    threading.Thread(target=run, daemon=True).start()


def compressing_handler(request):
    zlib.compress(BLOB, 6)
    return {"ok": 1}


def sleeping_handler(request):
    time.sleep(0.001)
    return request


def slow_decode(data):
    time.sleep(0.001)
    return zlib.decompress(data)


def client_call():
    Service(SERVICE, compressing_handler)
    client = ServiceClient(SERVICE, timeout=2.0)
    for _ in range(3):
        loop(client.call, {"x": 1})


def client_codecs():
    Service(SERVICE + "/raw", lambda request: zlib.compress(request[:4096]),
            request_deserializer=None, response_serializer=None)
    client = ServiceClient(SERVICE + "/raw", timeout=2.0,
                           request_serializer=lambda r: zlib.decompress(zlib.compress(BLOB, 1)),
                           response_deserializer=slow_decode)
    for _ in range(2):
        loop(client.call, "request")


def call_service():
    Service(SERVICE + "/once", sleeping_handler)
    for _ in range(2):
        loop(tolvar.call_service, SERVICE + "/once", {"x": 1}, 2.0)


def wait_for_service():
    client = ServiceClient(SERVICE + "/missing", timeout=0.05)
    loop(client.wait_for_service, 0.3)
    loop(client.call, {"x": 1})


def call_async():
    Service(SERVICE + "/async", sleeping_handler)
    client = ServiceClient(SERVICE + "/async", timeout=2.0)

    def callback(response):
        zlib.compress(CHUNK, 1)

    def call():
        client.call_async({"x": 1}, callback)
        time.sleep(0.01)

    loop(call)


def publish_codec():
    def callback(message):
        time.sleep(0.001)

    def serialize(message):
        time.sleep(0.002)  # slower than the subscriber's callback: no backlog at exit
        return zlib.compress(BLOB[:len(message) * 4096], 1)

    Subscriber(TOPIC + "/codec", callback=callback, deserializer=zlib.decompress)
    publisher = Publisher(TOPIC + "/codec", serializer=serialize)
    for _ in range(2):
        loop(publisher.publish, "message")


def rate_limited():
    publisher = RateLimitedPublisher(TOPIC + "/rate", 500)
    for _ in range(2):
        loop(publisher.publish, {"x": 1})


def wait_for_message():
    subscriber = Subscriber(TOPIC + "/wait")
    publisher = Publisher(TOPIC + "/wait")

    def publish():
        publisher.publish(1)
        time.sleep(0.02)

    loop(publish)
    loop(subscriber.wait_for_message, 0.1)
    loop(tolvar.wait_for_message, TOPIC + "/wait", 0.2)


def get_latest():
    publisher = Publisher(TOPIC + "/latest")

    def publish():
        publisher.publish(1)
        time.sleep(0.01)

    loop(publish)
    for _ in range(2):
        loop(tolvar.get_latest, TOPIC + "/latest", 0.05)


class SlowRateLimited(RateLimitedPublisher):
    def publish(self, message, blocking=True):
        time.sleep(0.0005)
        zlib.compress(CHUNK, 1)
        return super().publish(message, blocking=blocking)


class SlowNode(Node):
    def _resolve_topic(self, topic):
        time.sleep(0.0005)
        return super()._resolve_topic(topic)


def subclass():
    publisher = SlowRateLimited(TOPIC + "/subclass", 1000)
    loop(publisher.publish_nowait, "message")
    node = SlowNode("exit_node")

    def create():
        node.create_publisher("subclass").publish(b"x")

    loop(create)


def log_sink():
    def sink(message):
        time.sleep(0.002)

    logger.add(sink, level="DEBUG")
    client = ServiceClient(SERVICE + "/nobody", timeout=0.01)

    def churn():
        Publisher(TOPIC + "/logged").shutdown()

    loop(client.call, {"x": 1})
    loop(churn)


class SlowPickle:
    def __reduce__(self):
        time.sleep(0.0005)
        return (dict, ())


def codecs():
    depth = np.random.default_rng(1).random((240, 320), dtype=np.float32)
    image = np.random.default_rng(2).integers(0, 255, (240, 320, 3), dtype=np.uint8)
    encoded = serialize_depth(depth)
    loop(serialize_depth, depth)
    loop(deserialize_depth, encoded)
    loop(serialize_image, image)
    loop(serialize_numpy, depth, True)
    loop(serialize_pickle, [SlowPickle()] * 4)


def stubborn(*args):
    """Three seconds in short sleeps: the thread keeps taking the GIL back."""
    for _ in range(150):
        time.sleep(0.02)


class Stubborn:
    def __reduce__(self):
        stubborn()
        return (dict, ())


class StubbornRateLimited(RateLimitedPublisher):
    def publish(self, message, blocking=True):
        stubborn()
        return super().publish(message, blocking=blocking)


def outlasting():
    """User code inside tolvar's calls that outlasts the exit guard's wait:
    finalization ends these threads inside the calls."""
    Service(SERVICE + "/stubborn", sleeping_handler)
    client = ServiceClient(SERVICE + "/stubborn", timeout=10.0, response_deserializer=stubborn)
    loop(serialize_pickle, [Stubborn()], first_round=False)
    loop(client.call, {"x": 1}, first_round=False)
    publisher = StubbornRateLimited(TOPIC + "/stubborn", 1000)
    loop(publisher.publish_nowait, "message", first_round=False)
    time.sleep(0.1)  # the call's reply is in the deserializer by now


def executor():
    global threads
    publisher = Publisher(TOPIC + "/executor")

    def worker():
        first = [True]

        def work():
            zlib.compress(CHUNK, 1)
            publisher.publish(b"tick")
            if first:
                first.pop()
                started.release()

        return work

    for rate in (200, 1000):
        threads += 1
        PeriodicExecutor(worker(), rate).start()


def manager():
    members = PublisherManager()
    members.add(TOPIC + "/managed", serializer=lambda m: zlib.compress(CHUNK, 1))
    members.add(TOPIC + "/managed2")
    loop(members.publish_all, "message")


def node_spin():
    node = Node("spinning")
    loop(node.spin_once, 0.01)
    node.create_subscriber("spun", callback=lambda message: time.sleep(0.001))
    node.create_publisher("spun")
    loop(node.publishers["spun"].publish, 1)


KINDS = {f.__name__: f for f in (client_call, client_codecs, call_service, wait_for_service, call_async,
                                 publish_codec, rate_limited, wait_for_message, get_latest, subclass,
                                 log_sink, codecs, outlasting, executor, manager, node_spin)}

if __name__ == "__main__":
    logger.remove()
    for kind in sys.argv[1].split(","):
        KINDS[kind]()
    for _ in range(threads):
        if not started.acquire(timeout=30):
            sys.exit("a thread never went round its loop")
    time.sleep(random.uniform(0.0, 0.2))
    print("exiting", flush=True)
