"""A subscriber node: receives the camera's frames and status messages and
keeps a running count, the frame size and the receive rate.

    python examples/subscriber_node.py        # until Ctrl-C, beside camera_node.py
"""

import threading
import time

import tolvar


class ViewerNode(tolvar.Node):
    def __init__(self, namespace="robot1", config=None):
        super().__init__("viewer", config, namespace)
        self._lock = threading.Lock()   # callbacks run on the transport's threads
        self.frames = 0
        self.last_shape = None
        self.last_status = None
        self._first = self._last = 0.0
        self.create_subscriber("camera/image", self.on_image)
        self.create_subscriber("camera/status", self.on_status)

    def on_image(self, image):
        now = time.monotonic()
        with self._lock:
            self.frames += 1
            self.last_shape = getattr(image, "shape", None)
            self._first = self._first or now
            self._last = now

    def on_status(self, status):
        self.last_status = status

    def receive_rate(self):
        with self._lock:
            if self.frames < 2:
                return 0.0
            return (self.frames - 1) / (self._last - self._first)


def main():
    # Callbacks run on the transport's threads: this one only reports.
    with ViewerNode() as viewer:   # leaving the block shuts the node down
        try:
            while True:
                time.sleep(2.0)
                viewer.log_info(f"{viewer.frames} frames, {viewer.receive_rate():.1f} Hz, "
                                f"shape {viewer.last_shape}, camera says {viewer.last_status}")
        except KeyboardInterrupt:
            pass


if __name__ == "__main__":
    main()
