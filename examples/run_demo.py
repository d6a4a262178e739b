"""Runs the examples together on one loopback-only Zenoh configuration for a
few seconds and prints a short summary of what passed.

In this process: the camera node (frames at a fixed rate through a rate-limited
publisher), the viewer node (subscribers) and the manager-based bridge. In a
second process, connected over 127.0.0.1 only: the arm service node, which the
demo calls with a service client and stops with an interrupt at the end. Last,
the direct interface's examples (pubsub_demo.py, service_demo.py).
"""

import json
import os
import pathlib
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

from loguru import logger

# The summary goes to stdout; of the library's log, only errors, on the same stream.
logger.remove()
logger.add(sys.stdout, level="ERROR", format="         log {level}: {message}")

import tolvar  # noqa: E402

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import pubsub_demo  # noqa: E402
import service_demo  # noqa: E402
from camera_node import CameraNode  # noqa: E402
from manager_bridge import Bridge  # noqa: E402
from service_node import ArmClient  # noqa: E402
from subscriber_node import ViewerNode  # noqa: E402

SECONDS = 3.0
RATE_HZ = 20.0


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def loopback(listen_port=None, connect_port=None):
    settings = {
        "mode": "peer",
        "scouting": {"multicast": {"enabled": False}, "gossip": {"enabled": False}},
        "listen": {"endpoints": [f"tcp/127.0.0.1:{listen_port or 0}"]},
    }
    if connect_port:
        settings["connect"] = {"endpoints": [f"tcp/127.0.0.1:{connect_port}"]}
    return settings


def start_arm_server(port, workdir):
    """The service node in its own process, connected to this one."""
    config = pathlib.Path(workdir) / "arm.json"
    config.write_text(json.dumps(loopback(connect_port=port)))
    env = dict(os.environ, TOLVAR_ZENOH_CONFIG=str(config), LOGURU_LEVEL="WARNING")
    return subprocess.Popen([sys.executable, str(HERE / "service_node.py")], env=env,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def main():
    port = free_port()
    config = tolvar.ZenohConfig(extra_config=loopback(listen_port=port))
    tolvar.get_session(config)   # the shared session, opened on the loopback configuration

    with tempfile.TemporaryDirectory() as workdir:
        server = start_arm_server(port, workdir)
        try:
            viewer = ViewerNode(config=config)
            viewer.spin_in_background()
            bridge = Bridge(["robot1/camera/image", "robot1/camera/status"], config=config)
            summaries = tolvar.SubscriberManager(config)
            summary_sub = summaries.add("bridge/robot1/camera/image", buffer_size=1000)
            camera = CameraNode(rate_hz=RATE_HZ, config=config)
            client = ArmClient(config=config)

            camera_thread = threading.Thread(target=camera.run, args=(SECONDS,), name="camera")
            started = time.monotonic()
            camera_thread.start()
            first_reply = client.move_to(0.3, 0.4, 0.0) if client.wait_for_arm(10.0) else None
            second_reply = client.move_to(0.0, 0.0, 0.0) if first_reply else None
            camera_thread.join()
            elapsed = time.monotonic() - started
            time.sleep(0.3)   # let the last frames arrive

            rate = camera.rate_stats()
            bridge_stats = tolvar.call_service("bridge/stats", timeout=2.0)
            print(f"tolvar {tolvar.__version__} demo, {elapsed:.1f} s on tcp/127.0.0.1:{port}")
            print(f"camera   sent {camera.frames_sent} frames of {camera.capture().shape} at "
                  f"{rate['actual_rate']:.1f} Hz (target {rate['target_rate']:g} Hz, "
                  f"{rate['missed_deadlines']} missed deadlines)")
            print(f"viewer   received {viewer.frames} frames at {viewer.receive_rate():.1f} Hz, "
                  f"shape {viewer.last_shape}; camera status {viewer.last_status}")
            print(f"bridge   forwarded {bridge_stats}; "
                  f"{summary_sub.get_stats()['receive_count']} summaries seen, last "
                  f"{summaries.get_latest('bridge/robot1/camera/image')}")
            print(f"service  arm/move_to (other process) replied {first_reply}, then {second_reply}")

            for stop in (camera.shutdown, client.shutdown, viewer.shutdown, bridge.shutdown,
                         summaries.shutdown):
                stop()
            ok = camera.frames_sent > 0 and viewer.frames > 0 and first_reply is not None
        finally:
            server.send_signal(signal.SIGINT)
            try:
                server.communicate(timeout=10)
            except subprocess.TimeoutExpired:
                server.kill()
                server.communicate()
    print(f"arm node stopped by an interrupt, exit code {server.returncode}")
    print("direct interface (pubsub_demo.py, service_demo.py):")
    pubsub_demo.run()
    service_demo.run()
    tolvar.cleanup_session()
    print("all passed" if ok else "SOMETHING DID NOT PASS")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
