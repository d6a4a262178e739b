"""A camera node: publishes colour frames at a fixed rate through a
rate-limited publisher, plus a small JSON status message once a second.

    python examples/camera_node.py            # until Ctrl-C
    python examples/camera_node.py --rate 15 --seconds 10

Frames are 8-bit RGB arrays; the automatic serializer sends them as JPEG
images. The Zenoh configuration comes from TOLVAR_ZENOH_CONFIG (or
ZENOH_CONFIG / ZENOH_MODE), else the peer default.
"""

import argparse
import time

import numpy as np

import tolvar


class CameraNode(tolvar.Node):
    def __init__(self, rate_hz=30.0, width=320, height=240, namespace="robot1", config=None):
        super().__init__("camera", config, namespace)
        self.frames_sent = 0
        self._image_pub = self.create_rate_limited_publisher("camera/image", rate_hz)
        self._status_pub = self.create_publisher("camera/status")
        # A fixed gradient that scrolls one column per frame stands in for the sensor.
        x = np.linspace(0, 255, width, dtype=np.float32)
        y = np.linspace(0, 255, height, dtype=np.float32)[:, None]
        self._base = np.stack([np.broadcast_to(x, (height, width)),
                               np.broadcast_to(y, (height, width)),
                               np.full((height, width), 128.0, dtype=np.float32)], axis=-1).astype(np.uint8)

    def capture(self):
        return np.roll(self._base, self.frames_sent, axis=1)

    def run(self, seconds=None):
        """Publishes frames until the node is shut down or `seconds` have passed."""
        self._running = True
        start = last_status = time.monotonic()
        while self._running and (seconds is None or time.monotonic() - start < seconds):
            self._image_pub.publish(self.capture())   # waits for the next slot of the rate
            self.frames_sent += 1
            now = time.monotonic()
            if now - last_status >= 1.0:
                last_status = now
                stats = self._image_pub.get_rate_stats()
                self._status_pub.publish({"frames": self.frames_sent,
                                          "rate_hz": round(stats["actual_rate"], 1),
                                          "missed": stats["missed_deadlines"]})

    def rate_stats(self):
        return self._image_pub.get_rate_stats()


def main():
    parser = argparse.ArgumentParser(description=str(__doc__).splitlines()[0])
    parser.add_argument("--rate", type=float, default=30.0, help="frames per second")
    parser.add_argument("--seconds", type=float, default=None, help="stop after this long")
    args = parser.parse_args()
    with CameraNode(rate_hz=args.rate) as camera:
        try:
            camera.run(args.seconds)
        except KeyboardInterrupt:
            pass
        camera.log_info(f"sent {camera.frames_sent} frames")


if __name__ == "__main__":
    main()
