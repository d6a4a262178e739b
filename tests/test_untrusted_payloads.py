"""A Subscriber and a Service in another process, fed hostile pickles by a
raw Zenoh peer: each payload is refused and logged, memory stays put, and
the endpoints answer the next good message. Among them, pickles that made
a plain unpickler (or an earlier loader) crash, hang or work for seconds, and
a NumPy record of an unknown type whose data would inflate to 1 GiB; and, at
endpoints that trust numpy, a global that numpy's namespace leads to in os."""

import contextlib
import json
import os
import queue
import subprocess
import sys
import threading
import time

import numpy as np
import zenoh

from conftest import SCRIPTS, free_port, loopback_settings, stop_child
from hostile_pickles import ATTACKS, INVALID_VALUES, record_of_an_unknown_type, trusted_module_reaching_os
from tolvar.serialization import deserialize_auto, serialize_auto

PEER = SCRIPTS / "untrusted_pickle_peer.py"


def lines_of(stream):
    """A queue filled with the stream's lines by a daemon thread."""
    lines = queue.Queue()

    def pump():
        for line in stream:
            lines.put(line.rstrip("\n"))
        lines.put(None)
    threading.Thread(target=pump, daemon=True).start()
    return lines


def next_line(lines, timeout=30.0):
    try:
        return lines.get(timeout=timeout)
    except queue.Empty:
        return None


@contextlib.contextmanager
def peer_endpoints(env=None):
    """The peer's endpoints, reached by a raw Zenoh session once its
    subscriber is matched: yields (session, its output lines, its baseline
    peak KiB); then shuts it down and yields its final lines."""
    port = free_port()
    peer = subprocess.Popen([sys.executable, str(PEER), str(port)], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, env=env)
    out = lines_of(peer.stdout)
    session = None
    try:
        ready = next_line(out)
        assert ready and ready.startswith("ready "), peer.stderr.read() if peer.poll() is not None else ready
        session = zenoh.open(zenoh.Config.from_json5(json.dumps(loopback_settings(connect_port=port))))
        deadline = time.monotonic() + 20
        while True:
            session.put("untrusted/sub", serialize_auto("probe"))
            line = next_line(out, timeout=0.5)
            if line == "got 'probe'" or time.monotonic() > deadline:
                break
        assert line == "got 'probe'"
        yield session, out, int(ready.split()[1]), peer
    finally:
        if session is not None:
            session.close()
        stop_child(peer, 20)


def send_all(session, out, hostile):
    """Each payload to the subscriber, then a good one; each to the service,
    then a good one: both answered within 30 s, a bound for a loaded machine."""
    start = time.monotonic()
    # blocking congestion control: a burst of puts may otherwise be dropped on the way
    block = zenoh.CongestionControl.BLOCK
    for data in hostile:
        session.put("untrusted/sub", data, congestion_control=block)
    session.put("untrusted/sub", serialize_auto((1, 2)), congestion_control=block)
    assert next_line(out) == "got (1, 2)"
    # Refused requests get no reply. A query still open at its time-out gets
    # Zenoh's own "Timeout" error: long enough for a loaded machine.
    pending = [session.get("untrusted/svc", payload=data, timeout=10.0) for data in hostile]
    assert all(list(replies) == [] for replies in pending)
    [reply] = list(session.get("untrusted/svc", payload=serialize_auto(5), timeout=10.0))
    assert deserialize_auto(reply.ok.payload.to_bytes()) == {"echo": 5}
    assert time.monotonic() - start < 30


def test_endpoints_refuse_hostile_pickles_and_keep_working():
    hostile = [b"\x01" + data for data in ATTACKS.values()]
    hostile += [b"\x01" + data for data, _ in INVALID_VALUES.values()] + [record_of_an_unknown_type()]
    with peer_endpoints() as (session, out, baseline_kib, peer):
        send_all(session, out, hostile)
    assert peer.returncode == 0
    peak = next_line(out, timeout=1)
    assert peak and peak.startswith("peak ")
    assert int(peak.split()[1]) - baseline_kib < 100 * 1024
    log = peer.stderr.read()
    assert log.count("Failed to decode message on 'untrusted/sub': refusing") == len(ATTACKS), log
    assert log.count("Failed to process query for service 'untrusted/svc': refusing") == len(ATTACKS), log
    unknown_type = "Failed to reconstruct array: data type '<f9' not understood"
    for _, text in [*INVALID_VALUES.values(), (None, unknown_type)]:
        assert log.count(f"Failed to decode message on 'untrusted/sub': {text}") == 1, log
        assert log.count(f"Failed to process query for service 'untrusted/svc': {text}") == 1, log


def test_endpoints_that_trust_numpy_admit_nothing_else():
    env = {**os.environ, "TOLVAR_PICKLE_ALLOW": "numpy"}
    with peer_endpoints(env) as (session, out, _, peer):
        send_all(session, out, [b"\x01" + trusted_module_reaching_os()])
        session.put("untrusted/sub", serialize_auto((np.arange(2), np.float64)),
                    congestion_control=zenoh.CongestionControl.BLOCK)
        assert next_line(out) == "got (array([0, 1]), <class 'numpy.float64'>)"
    log = peer.stderr.read()
    refusal = "refusing to load global 'numpy.lib._datasource.os.getpid' from an untrusted pickle"
    assert log.count(f"Failed to decode message on 'untrusted/sub': {refusal}") == 1, log
    assert log.count(f"Failed to process query for service 'untrusted/svc': {refusal}") == 1, log
