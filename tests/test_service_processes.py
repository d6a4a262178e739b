"""A service in a second process answers a client in this one over loopback."""

import select
import subprocess
import sys

import pytest

import tolvar
from tolvar.api import service as service_module
from tolvar.api.convenience import call_service
from tolvar.api.service import ServiceClient

from conftest import SCRIPTS, free_port, loopback_config, stop_child

PEER = SCRIPTS / "service_peer.py"


@pytest.fixture
def peer():
    port = free_port()
    process = subprocess.Popen([sys.executable, str(PEER), str(port)], stdin=subprocess.PIPE,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        ready, _, _ = select.select([process.stdout], [], [], 30)
        line = process.stdout.readline() if ready else "no answer within 30 s"
        assert line.strip() == "ready", process.stderr.read() if process.poll() is not None else line
        tolvar.get_session(loopback_config(connect_port=port))
        yield process
    finally:
        stop_child(process, 10)


def test_call_across_processes(peer, logs):
    client = ServiceClient("remote/echo")
    assert client.wait_for_service(5.0) is True
    assert client.call({"n": [1, 2, 3]}) == {"echo": {"n": [1, 2, 3]}, "pid": "peer"}
    assert call_service("remote/echo", "text", timeout=2.0) == {"echo": "text", "pid": "peer"}

    assert ServiceClient("remote/fail").call({"k": 1}) is None
    assert logs.messages("ERROR") == ["Service error from 'remote/fail': {\"k\": 1}"]
    raw = ServiceClient("remote/fail", response_deserializer=None).call({"k": 1})
    assert raw == service_module.serialize_auto({"error": '{"k": 1}', "type": "service_handler_error"})
    assert tolvar.get_active_services() == []


def test_process_with_live_services_exits():
    script = SCRIPTS / "service_exit.py"
    out = subprocess.run([sys.executable, str(script)], capture_output=True, text=True, timeout=30)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "answered"
