"""Shared fixtures: a loopback-only Zenoh configuration for every test, a
capture of tolvar's log lines, and a clean shared session after each test.
The programs tests start as child processes, and the modules they share (with
one another, the fuzzers and the benches), live in scripts/."""

import json
import os
import pathlib
import re
import signal
import socket
import subprocess
import sys
import threading

import pytest
from loguru import logger

import tolvar
from tolvar.core.config import ZenohConfig

SCRIPTS = pathlib.Path(__file__).resolve().parent / "scripts"
# The shared data modules keep their own names (pickles refer to classes by
# module name, and the allow-list of trusted modules names them so).
sys.path.insert(0, str(SCRIPTS))


def _stderr_sink(message):
    # Writes to whatever sys.stderr is now (pytest's capture while a test runs),
    # and stays quiet once pytest has closed it: the session manager's exit
    # hook logs after the run.
    try:
        sys.stderr.write(message)
    except ValueError:
        pass


logger.remove()
logger.add(_stderr_sink, level="DEBUG")

# Tests interrupt spin loops, calls and child programs with SIGINT. A shell
# starts a background job with SIGINT ignored, and Python then installs no
# handler of its own, nor do the programs it starts: the interrupt would be
# lost and the test would wait for it. Give the run Python's usual handler,
# which the children started from it then take as well.
if signal.getsignal(signal.SIGINT) is signal.SIG_IGN:
    signal.signal(signal.SIGINT, signal.default_int_handler)

CONFIG_VARS = ("TOLVAR_ZENOH_CONFIG", "ZENOH_CONFIG", "ZENOH_MODE", "ZENOH_ROUTER")

IN_NETNS = os.environ.get("TOLVAR_TEST_NETNS") == "1"
needs_netns = pytest.mark.skipif(
    not IN_NETNS, reason="opens the default peer configuration (multicast scouting): "
    "only run inside a private network namespace")


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def read_line(proc, timeout=30.0):
    """The child process's next line of output, waited for at most `timeout`
    seconds; None when none came."""
    line = []
    reader = threading.Thread(target=lambda: line.append(proc.stdout.readline()), daemon=True)
    reader.start()
    reader.join(timeout)
    return line[0].strip() if line else None


def stop_child(proc, timeout):
    """Closes the child process's stdin, its cue to exit, and waits at most
    `timeout` seconds for it to end; kills it past that."""
    proc.stdin.close()
    try:
        proc.wait(timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait(5)


def readme_snippets():
    """The Python snippets of README.md, in order."""
    readme = pathlib.Path(__file__).resolve().parent.parent / "README.md"
    return re.findall(r"^```python\n(.*?)^```", readme.read_text(), flags=re.S | re.M)


def loopback_settings(listen_port=None, connect_port=None):
    """Peer-mode Zenoh settings that stay on 127.0.0.1: no scouting."""
    settings = {
        "mode": "peer",
        "scouting": {"multicast": {"enabled": False}, "gossip": {"enabled": False}},
        "listen": {"endpoints": [f"tcp/127.0.0.1:{listen_port or 0}"]},
    }
    if connect_port:
        settings["connect"] = {"endpoints": [f"tcp/127.0.0.1:{connect_port}"]}
    return settings


def loopback_config(**kw):
    return ZenohConfig(extra_config=loopback_settings(**kw))


@pytest.fixture(autouse=True)
def loopback_environment(tmp_path, monkeypatch):
    """Every test starts with the environment naming a loopback-only
    configuration file, so that a standalone endpoint never scouts the network.
    Tests of the environment's own rules override these variables."""
    for var in CONFIG_VARS:
        monkeypatch.delenv(var, raising=False)
    path = tmp_path / "loopback.json"
    path.write_text(json.dumps(loopback_settings()))
    monkeypatch.setenv("TOLVAR_ZENOH_CONFIG", str(path))
    yield path
    tolvar.cleanup_session()


class LogCapture:
    def __init__(self):
        self.records = []

    def __call__(self, message):
        self.records.append((message.record["level"].name, message.record["message"]))

    def messages(self, level=None):
        return [m for lv, m in self.records if level is None or lv == level]

    def clear(self):
        self.records.clear()


@pytest.fixture
def logs():
    capture = LogCapture()
    handler = logger.add(capture, level="DEBUG", format="{message}")
    yield capture
    logger.remove(handler)


@pytest.fixture(params=["turbojpeg", "opencv"])
def jpeg_backend(request, monkeypatch):
    """Each JPEG test once with the library's TurboJPEG codec (skipped where
    libturbojpeg is missing) and once with OpenCV alone."""
    from tolvar.serialization.image import utils
    if request.param == "turbojpeg" and utils._JPEG_ENCODER is None:
        pytest.skip("libturbojpeg not installed")
    if request.param == "opencv":
        monkeypatch.setattr(utils, "_JPEG_ENCODER", None)
    return request.param


def pytest_unconfigure(config):
    # The session manager's exit hook logs after the run; keep the report's
    # closing line the last one.
    logger.remove()

