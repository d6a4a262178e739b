"""Publish and subscribe across processes and threads, and process exit with
live endpoints."""

import subprocess
import sys
import threading
import time

import numpy as np
import pytest

import tolvar
from tolvar.api.publisher import Publisher
from tolvar.api.subscriber import Subscriber

from conftest import SCRIPTS, free_port, loopback_config, read_line, stop_child

RELIABLE = {"reliability": "reliable", "congestion_control": "block"}


def until(predicate, timeout=10.0):
    deadline = time.time() + timeout
    while not predicate() and time.time() < deadline:
        time.sleep(0.01)
    return predicate()


@pytest.fixture
def echo_peer():
    port = free_port()
    proc = subprocess.Popen([sys.executable, str(SCRIPTS / "pubsub_echo_peer.py"), str(port)],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert read_line(proc) == "ready", proc.stderr.read() if proc.poll() is not None else "no answer"
        yield port
    finally:
        stop_child(proc, 10)


MESSAGES = [
    {"pose": [1.0, 2.0, 0.5], "frame": "map"},
    ["a", 1, None],
    "bonjour",
    42,
    -0.125,
    np.linspace(0, 1, 50, dtype=np.float64),
    np.arange(24, dtype=np.uint16).reshape(2, 3, 4),
    {"nested": {"deep": [1, {"x": 2}]}},
]


def matched(pub, received, probe):
    """Publishes `probe` until its echo comes back: the declarations on both
    sides have then reached the peer, however long the machine took."""
    return until(lambda: (pub.publish(probe), probe in received)[1], timeout=20.0)


def without(received, probe):
    """What arrived, less the probes (they come before what follows them)."""
    return [m for m in received if not (type(m) is type(probe) and m == probe)]


def test_round_trip_through_another_process_in_client_mode(echo_peer, monkeypatch):
    monkeypatch.delenv("TOLVAR_ZENOH_CONFIG")
    monkeypatch.setenv("ZENOH_MODE", "client")
    monkeypatch.setenv("ZENOH_ROUTER", f"tcp/127.0.0.1:{echo_peer}")
    got, raw = [], []
    sub = Subscriber("echo/out", got.append, buffer_size=100)
    assert tolvar.get_session_manager()._config.extra_config["mode"] == "client"
    pub = Publisher("echo/in", qos=RELIABLE)
    assert matched(pub, got, "probe")
    for m in MESSAGES:
        pub.publish(m)
    assert until(lambda: len(without(got, "probe")) == len(MESSAGES)), got
    for sent, received in zip(MESSAGES, without(got, "probe")):
        if isinstance(sent, np.ndarray):
            assert received.dtype == sent.dtype and np.array_equal(received, sent)
        else:
            assert received == sent
    sub.shutdown()

    raw_sub = Subscriber("echo/out", raw.append, deserializer=None)
    assert matched(pub, raw, b"probe")
    blob = bytes(range(256)) * 4096  # 1 MiB, sent and returned unchanged
    pub.publish(blob)
    pub.publish(b"")
    assert until(lambda: len(without(raw, b"probe")) == 2)
    assert without(raw, b"probe") == [blob, b""]
    raw_sub.shutdown()
    pub.shutdown()


def test_eight_threads_arrive_complete_and_in_order():
    per_thread, threads = 5000, 8
    got = []
    sub = Subscriber("order/t", got.append, config=loopback_config())
    pub = Publisher("order/t", qos=RELIABLE)
    time.sleep(0.1)

    def run(index):
        for seq in range(per_thread):
            pub.publish([index, seq])

    workers = [threading.Thread(target=run, args=(i,)) for i in range(threads)]
    for w in workers:
        w.start()
    for w in workers:
        w.join(60)
    assert until(lambda: len(got) == per_thread * threads, timeout=30), len(got)
    for index in range(threads):
        assert [seq for i, seq in got if i == index] == list(range(per_thread))
    assert pub.get_stats()["publish_count"] == per_thread * threads
    assert sub.get_stats()["receive_count"] == per_thread * threads
    pub.shutdown()
    sub.shutdown()


@pytest.mark.parametrize("how", ["idle", "busy"])
def test_process_exits_promptly_with_live_endpoints(how):
    proc = subprocess.Popen([sys.executable, str(SCRIPTS / "pubsub_exit_live.py"), how],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert read_line(proc) == "ready"
        proc.wait(5)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
        pytest.fail("the process did not exit within 5 s")
    stderr = proc.stderr.read()
    assert proc.returncode == 0, stderr
    assert "Traceback" not in stderr and "Exception ignored" not in stderr, stderr
