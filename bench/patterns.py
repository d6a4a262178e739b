#!/usr/bin/env python3
"""Cost of the node and manager layers, against a plain Python version of the
same layer over the same endpoints and against the endpoint called directly,
all measured in this run on a loopback-only session.

    .venv/bin/python bench/patterns.py [--quick]

Ratio = tolvar time / Python-layer time (below 1 is faster); "over direct" is
what the layer adds to calling the endpoint itself.
"""

import argparse
import threading
import time

from loguru import logger

import tolvar
from tolvar import CommunicationManager, Node, Publisher, PublisherManager, SubscriberManager

LOOPBACK = tolvar.ZenohConfig(extra_config={
    "mode": "peer",
    "scouting": {"multicast": {"enabled": False}, "gossip": {"enabled": False}},
    "listen": {"endpoints": ["tcp/127.0.0.1:0"]},
})


class PyPublisherManager:
    """The publisher manager's reading path as plain Python."""

    def __init__(self):
        self._publishers = {}
        self._lock = threading.Lock()

    def add(self, topic):
        with self._lock:
            if topic not in self._publishers:
                self._publishers[topic] = Publisher(topic=topic, config=LOOPBACK)
            return self._publishers[topic]

    def get(self, topic):
        return self._publishers.get(topic)

    def publish(self, topic, message):
        publisher = self.get(topic)
        if publisher is None:
            return False
        publisher.publish(message)
        return True

    def publish_all(self, message):
        for publisher in list(self._publishers.values()):
            try:
                publisher.publish(message)
            except Exception:
                pass


class PySubscriberManager:
    def __init__(self, subscriber):
        self._subscribers = {"t": subscriber}

    def get_latest(self, topic):
        subscriber = self._subscribers.get(topic)
        return None if subscriber is None else subscriber.get_latest()


def py_resolve(namespace, topic):
    return f"{namespace}/{topic.lstrip('/')}" if namespace else topic


def per_call(fn, n):
    best = float("inf")
    for _ in range(5):
        start = time.perf_counter()
        for _ in range(n):
            fn()
        best = min(best, (time.perf_counter() - start) / n)
    return best


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true")
    n = 2000 if parser.parse_args().quick else 20000
    logger.remove()
    tolvar.get_session(LOOPBACK)
    payload = b"x" * 64
    rows = []

    ours, theirs = PublisherManager(LOOPBACK), PyPublisherManager()
    comm = CommunicationManager(LOOPBACK)
    direct = ours.add("bench/a")
    theirs.add("bench/b")
    comm.add_publisher("bench/c")
    t_direct = per_call(lambda: direct.publish(payload), n)
    rows.append(("publish (manager)", per_call(lambda: ours.publish("bench/a", payload), n),
                 per_call(lambda: theirs.publish("bench/b", payload), n), t_direct))
    rows.append(("publish (communication manager)",
                 per_call(lambda: comm.publish("bench/c", payload), n),
                 per_call(lambda: theirs.publish("bench/b", payload), n), t_direct))
    rows.append(("publish_all, one member", per_call(lambda: ours.publish_all(payload), n),
                 per_call(lambda: theirs.publish_all(payload), n), t_direct))

    subs = SubscriberManager(LOOPBACK)
    sub = subs.add("t")
    py_subs = PySubscriberManager(sub)
    rows.append(("get_latest (manager)", per_call(lambda: subs.get_latest("t"), n),
                 per_call(lambda: py_subs.get_latest("t"), n), per_call(sub.get_latest, n)))

    node = Node("bench", LOOPBACK, "ns")
    node_pub = node.create_publisher("bench/n")
    rows.append(("publish (node's publisher)", per_call(lambda: node_pub.publish(payload), n),
                 t_direct, t_direct))
    rows.append(("_resolve_topic", per_call(lambda: node._resolve_topic("cam"), n),
                 per_call(lambda: py_resolve("ns", "cam"), n), float("nan")))

    print(f"{'operation':34} {'tolvar us':>10} {'python us':>10} {'ratio':>6} {'over direct us':>15}")
    for name, t, ref, base in rows:
        print(f"{name:34} {t * 1e6:10.2f} {ref * 1e6:10.2f} {t / ref:6.2f} {(t - base) * 1e6:15.2f}")

    for closable in (node, ours, comm, subs):
        closable.shutdown()
    tolvar.cleanup_session()


if __name__ == "__main__":
    main()
