"""A peer for the hostile-image tests. Listens on 127.0.0.1:<port> with a
Subscriber of images (automatic codec) on "bombs/image", a Subscriber of
depth images on "bombs/depth", one of IMU samples on "bombs/imu" and a
Service on "bombs/service" whose requests use the automatic codec; every
decode is timed, in wall-clock time and in its thread's CPU time. Prints
"ready" after a warm-up decode of each kind. For each line "report" on
standard input it prints one JSON line: the growth of the peak resident size
since the warm-up in MB, every failed decode as [topic, seconds, CPU seconds,
error], every decode that succeeded as [topic, seconds, CPU seconds], the
error lines logged and the good messages received. Ends when standard input
closes."""

import json
import resource
import sys
import threading
import time

import numpy as np
from loguru import logger

import tolvar
from tolvar.api.service import Service
from tolvar.api.subscriber import Subscriber
from tolvar.serialization import (deserialize_auto, deserialize_depth, deserialize_imu, serialize_auto,
                                  serialize_depth)


def peak_mb():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024


lock = threading.Lock()
failures, decoded, received, errors = [], [], [], []


def timed(topic, decoder):
    def decode(data):
        start, cpu = time.monotonic(), time.thread_time()
        try:
            value = decoder(data)
        except Exception as e:
            with lock:
                failures.append([topic, time.monotonic() - start, time.thread_time() - cpu, str(e)])
            raise
        with lock:
            decoded.append([topic, time.monotonic() - start, time.thread_time() - cpu])
        return value
    return decode


def main():
    port = int(sys.argv[1])
    logger.remove()
    logger.add(lambda m: errors.append(m.record["message"]), level="ERROR", format="{message}")
    tolvar.get_session(tolvar.ZenohConfig(extra_config={
        "mode": "peer",
        "scouting": {"multicast": {"enabled": False}, "gossip": {"enabled": False}},
        "listen": {"endpoints": [f"tcp/127.0.0.1:{port}"]},
    }))
    image = np.zeros((48, 64, 3), np.uint8)
    deserialize_auto(serialize_auto(image))  # loads the image libraries
    deserialize_depth(serialize_depth(np.ones((48, 64), np.float32)))
    deserialize_depth(serialize_depth(np.ones((48, 64), np.float32), encoding="tiff"))

    def got(topic):
        return lambda value: received.append([topic, list(np.shape(value))])

    endpoints = [
        Subscriber("bombs/image", got("bombs/image"), deserializer=timed("bombs/image", deserialize_auto)),
        Subscriber("bombs/depth", got("bombs/depth"), deserializer=timed("bombs/depth", deserialize_depth)),
        Subscriber("bombs/imu", got("bombs/imu"), deserializer=timed("bombs/imu", deserialize_imu)),
        Service("bombs/service", lambda request: {"shape": list(np.shape(request))},
                request_deserializer=timed("bombs/service", deserialize_auto)),
    ]
    baseline = peak_mb()
    print("ready", flush=True)
    for line in sys.stdin:
        if line.strip() == "report":
            with lock:
                report = {"peak_growth_mb": peak_mb() - baseline, "failures": list(failures),
                          "decoded": list(decoded), "errors": list(errors), "received": list(received)}
            print(json.dumps(report), flush=True)
    for endpoint in endpoints:
        endpoint.shutdown()
    tolvar.cleanup_session()


if __name__ == "__main__":
    main()
