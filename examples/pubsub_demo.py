"""A publisher and subscribers on the shared session: typed messages through
the automatic codec, a buffered subscriber, a rate-limited publisher, and a
wait for the next message.

    python examples/pubsub_demo.py            # also run by run_demo.py
"""

import threading
import time

import numpy as np

from tolvar.api.publisher import Publisher, RateLimitedPublisher
from tolvar.api.subscriber import BufferedSubscriber, Subscriber


def run():
    received = threading.Event()

    def on_pose(message):
        print(f"  received: {message!r}")
        received.set()

    poses = Subscriber("demo/pose", on_pose)
    history = BufferedSubscriber("demo/pose", buffer_size=3)
    publisher = Publisher("demo/pose", qos={"reliability": "reliable", "congestion_control": "block"})
    time.sleep(0.1)
    for i in range(4):
        received.clear()
        publisher.publish({"seq": i, "x": 0.5 * i, "frame": "map"})
        received.wait(2)
    # The buffered subscriber takes each message on its own callback: wait
    # until the last one has reached it too.
    deadline = time.monotonic() + 2
    while [m["seq"] for m in history.get_buffer()[-1:]] != [3] and time.monotonic() < deadline:
        time.sleep(0.01)
    print(f"buffered (last 3): {[m['seq'] for m in history.get_buffer()]}")
    print(f"publisher stats: {publisher.get_stats()['publish_count']} sent; "
          f"subscriber stats: {poses.get_stats()['receive_count']} received")

    scans = Subscriber("demo/scan")
    threading.Timer(0.1, Publisher("demo/scan").publish, (np.linspace(0.1, 4.0, 360, dtype=np.float32),)).start()
    scan = scans.wait_for_message(2.0)
    print(f"waited for a scan: {scan.dtype}, {scan.shape}, max {scan.max():.1f}")

    ticker = RateLimitedPublisher("demo/tick", 50.0)
    start = time.perf_counter()
    for i in range(10):
        ticker.publish(i)
    print(f"10 messages at 50 Hz took {time.perf_counter() - start:.2f} s")


if __name__ == "__main__":
    run()
