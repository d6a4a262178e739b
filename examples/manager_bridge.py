"""A bridge built on a CommunicationManager: it subscribes to a set of topics
given as TopicConfig records and republishes a compact summary of each message
under "bridge/<topic>", and it serves "bridge/stats" with its counters.

    python examples/manager_bridge.py         # until Ctrl-C, beside camera_node.py
"""

import threading
import time

import tolvar
from tolvar import CommunicationManager, TopicConfig


def summarize(message):
    shape = getattr(message, "shape", None)
    if shape is not None:
        return {"kind": "array", "shape": list(shape), "dtype": str(message.dtype)}
    return {"kind": type(message).__name__, "value": message}


class Bridge:
    def __init__(self, topics, config=None):
        self.comm = CommunicationManager(config)
        self.forwarded = {}
        self._lock = threading.Lock()
        records = [TopicConfig(t, callback=self._forwarder(t)) for t in topics]
        for record in records:
            self.comm.add_publisher("bridge/" + record.topic, qos={"reliability": "reliable"})
        self.comm.subscribers.add_many(records)
        self.comm.add_service("bridge/stats", lambda request: self.stats())

    def _forwarder(self, topic):
        def forward(message):
            self.comm.publish("bridge/" + topic, summarize(message))
            with self._lock:
                self.forwarded[topic] = self.forwarded.get(topic, 0) + 1
        return forward

    def stats(self):
        with self._lock:
            return dict(self.forwarded)

    def shutdown(self):
        self.comm.shutdown()


def main():
    bridge = Bridge(["robot1/camera/image", "robot1/camera/status"])
    try:
        while True:
            time.sleep(2.0)
            print("forwarded:", bridge.stats(), flush=True)
    except KeyboardInterrupt:
        pass
    finally:
        bridge.shutdown()


if __name__ == "__main__":
    main()
