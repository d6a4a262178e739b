import json
import subprocess
import sys
import threading

import pytest
import zenoh

import tolvar
from tolvar.core import session as session_module
from tolvar.core.config import ZenohConfig
from tolvar.core.session import SessionManager

from conftest import SCRIPTS, free_port, loopback_config, loopback_settings, needs_netns


@pytest.fixture
def manager(monkeypatch):
    """The process-wide manager, with its registries emptied for the test and
    the class's single instance restored afterwards (reset() detaches it)."""
    m = tolvar.get_session_manager()
    for name in ("_publishers", "_subscribers", "_services"):
        monkeypatch.setattr(m, name, {})
    monkeypatch.setattr(SessionManager, "_instance", SessionManager._instance)
    yield m
    for name in ("_publishers", "_subscribers", "_services"):
        getattr(m, name).clear()


class Endpoint:
    """A registered endpoint double that records its shutdowns."""

    def __init__(self, name, journal, error=None):
        self.name, self.journal, self.error = name, journal, error

    def shutdown(self):
        self.journal.append(self.name)
        if self.error is not None:
            raise self.error


def test_single_instance(manager, logs):
    assert SessionManager() is SessionManager() is manager
    assert manager._initialized is True
    assert logs.messages() == []  # no second initialisation


def test_requests_share_one_session_and_count(manager, logs):
    first = tolvar.get_session(loopback_config())
    assert isinstance(first, zenoh.Session)
    second = manager.get_session("/nonexistent/ignored.yaml")
    assert second is first
    assert manager._reference_count == 2
    assert logs.messages("INFO") == ["Created shared Zenoh session in peer mode"]
    manager.release_session()
    manager.release_session()
    manager.release_session()
    assert manager._reference_count == 0
    assert logs.messages("DEBUG") == ["Session reference count: 1", "Session reference count: 0"]
    assert manager.get_session() is first and manager._reference_count == 1


def test_explicit_record_skips_environment(manager, logs, monkeypatch):
    monkeypatch.setenv("TOLVAR_ZENOH_CONFIG", "/nonexistent/env.json")
    record = loopback_config()
    manager.get_session(record)
    assert manager._config is record
    assert logs.messages("WARNING") == []


@pytest.mark.parametrize("as_path", [False, True])
def test_explicit_file(manager, logs, tmp_path, as_path):
    path = tmp_path / "explicit.yaml"
    path.write_text(json.dumps(loopback_settings()))
    manager.get_session(path if as_path else str(path))
    assert manager._config == ZenohConfig(path, {})
    assert logs.messages("INFO") == [
        f"Loading Zenoh config from file: {path}",
        f"Created shared Zenoh session from config file: {path}"]


def test_environment_file(manager, logs, tmp_path, monkeypatch):
    path = tmp_path / "env.json"
    path.write_text(json.dumps(loopback_settings()))
    monkeypatch.setenv("TOLVAR_ZENOH_CONFIG", "")
    monkeypatch.setenv("ZENOH_CONFIG", str(path))
    manager.get_session()
    assert manager._config.config_file == path
    assert f"Created shared Zenoh session from config file: {path}" in logs.messages("INFO")


def test_missing_explicit_file_falls_to_mode_not_environment(manager, logs, tmp_path, monkeypatch):
    # The environment names a usable file, but an explicit path is never replaced by it.
    env_file = tmp_path / "env.json"
    env_file.write_text(json.dumps(loopback_settings()))
    monkeypatch.setenv("TOLVAR_ZENOH_CONFIG", str(env_file))
    monkeypatch.setenv("ZENOH_MODE", "no-such-mode")  # Zenoh refuses it: nothing is opened
    with pytest.raises(zenoh.ZError):
        manager.get_session(str(tmp_path / "missing.json"))
    assert logs.messages("WARNING") == [f"Config file not found: {tmp_path / 'missing.json'}, using defaults"]
    assert manager._config == ZenohConfig(None, {"mode": "no-such-mode"})
    assert logs.messages("ERROR")[0].startswith("Failed to create Zenoh session: ")
    assert manager._session is None and manager._reference_count == 0


@pytest.mark.parametrize("mode, expected", [
    ("peer", {"mode": "peer"}),
    ("router", {"mode": "router"}),
    ("Client", {"mode": "Client"}),
    ("client", {"mode": "client", "connect": {"endpoints": ["tcp/127.0.0.1:1"]},
                "scouting": {"multicast": {"enabled": False}}}),
])
def test_zenoh_mode_choice(manager, monkeypatch, mode, expected):
    # Open is made to fail, so that the choice is seen without any traffic.
    monkeypatch.delenv("TOLVAR_ZENOH_CONFIG")
    monkeypatch.setenv("ZENOH_MODE", mode)
    monkeypatch.setenv("ZENOH_ROUTER", "tcp/127.0.0.1:1")
    monkeypatch.setattr(zenoh, "open", _refuse)
    with pytest.raises((RuntimeError, zenoh.ZError)):
        manager.get_session()
    assert manager._config.extra_config == expected


def _refuse(config):
    raise RuntimeError("refused")


def test_client_mode_connects_to_router(manager, logs, monkeypatch):
    port = free_port()
    peer = zenoh.open(zenoh.Config.from_json5(json.dumps(loopback_settings(listen_port=port))))
    try:
        received = threading.Event()
        sub = peer.declare_subscriber("tolvar/test/client", lambda sample: received.set())
        monkeypatch.delenv("TOLVAR_ZENOH_CONFIG")
        monkeypatch.setenv("ZENOH_MODE", "client")
        monkeypatch.setenv("ZENOH_ROUTER", f"tcp/127.0.0.1:{port}")
        session = manager.get_session()
        assert "Created shared Zenoh session in client mode" in logs.messages("INFO")
        for _ in range(50):
            session.put("tolvar/test/client", b"x")
            if received.wait(0.1):
                break
        assert received.is_set()
        sub.undeclare()
    finally:
        peer.close()


@needs_netns
@pytest.mark.parametrize("mode", [None, ""])
def test_default_peer_configuration(manager, logs, monkeypatch, mode):
    monkeypatch.delenv("TOLVAR_ZENOH_CONFIG")
    if mode is not None:
        monkeypatch.setenv("ZENOH_MODE", mode)
    assert isinstance(manager.get_session(), zenoh.Session)
    assert manager._config == ZenohConfig.default_peer()
    assert "Created shared Zenoh session in peer mode" in logs.messages("INFO")


@pytest.mark.parametrize("config", ["", "directory"])
def test_unusable_explicit_config_fails_in_opening(manager, logs, tmp_path, config):
    arg = str(tmp_path) if config == "directory" else config
    with pytest.raises(Exception):
        manager.get_session(arg)
    assert len(logs.messages("ERROR")) == 1
    assert logs.messages("ERROR")[0].startswith("Failed to create Zenoh session: ")
    assert manager._session is None and manager._reference_count == 0


def test_failed_opening_is_retried(manager, logs, tmp_path):
    path = tmp_path / "later.json"
    path.write_text("{ not json")
    with pytest.raises(json.JSONDecodeError):
        manager.get_session(path)
    assert manager._config == ZenohConfig(path, {}) and manager._session is None
    path.write_text(json.dumps(loopback_settings()))
    assert manager.get_session(path) is manager._session
    assert manager._reference_count == 1


def test_record_naming_missing_file_logs_mode(manager, logs, tmp_path):
    record = ZenohConfig(tmp_path / "missing.json", loopback_settings())
    manager.get_session(record)
    assert logs.messages("INFO") == ["Created shared Zenoh session in peer mode"]


def test_concurrent_first_requests_open_one_session(manager):
    results = []
    barrier = threading.Barrier(8)

    def request():
        barrier.wait()
        results.append(manager.get_session(loopback_config()))

    threads = [threading.Thread(target=request) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(10)
    assert len(results) == 8 and all(s is results[0] for s in results)
    assert manager._reference_count == 8


def test_cleanup_order_failures_and_reopen(manager, logs):
    journal = []
    session = manager.get_session(loopback_config())
    manager.register_publisher("p", Endpoint("pub", journal, ValueError("boom")))
    manager.register_service("s", Endpoint("srv", journal))
    manager.register_subscriber("t", Endpoint("sub", journal))
    manager.register_subscriber("u", object())
    logs.clear()
    tolvar.cleanup_session()
    assert journal == ["sub", "pub", "srv"]
    assert logs.messages() == [
        "Cleaning up SessionManager resources",
        "Error shutting down subscriber for 'u': 'object' object has no attribute 'shutdown'",
        "Error shutting down publisher for 'p': boom",
    ]
    assert session.is_closed()
    assert manager._session is None and manager._reference_count == 0
    # Nothing is removed by the clean-up itself; a second one shuts them down again.
    assert manager.get_active_topics() == {"publishers": ["p"], "subscribers": ["t", "u"]}
    tolvar.cleanup_session()
    assert journal == ["sub", "pub", "srv"] * 2
    assert manager.get_session(loopback_config()) is not session


def test_cleanup_without_session_keeps_count(manager, logs):
    manager._reference_count = 0
    journal = []
    manager.register_service("s", Endpoint("srv", journal))
    manager.cleanup()
    assert journal == ["srv"] and manager._reference_count == 0


def test_endpoints_unregistering_during_cleanup(manager):
    class SelfRemoving:
        def __init__(self, topic):
            self.topic = topic

        def shutdown(self):
            manager.unregister_subscriber(self.topic)

    for topic in "abc":
        manager.register_subscriber(topic, SelfRemoving(topic))
    manager.cleanup()
    assert manager.get_active_topics()["subscribers"] == []


class FailingSession:
    def __init__(self, error):
        self.error = error

    def close(self):
        raise self.error


@pytest.mark.parametrize("error, propagates", [(RuntimeError("cannot"), False),
                                               (KeyboardInterrupt(), True)])
def test_close_failure_still_forgets_session(manager, logs, error, propagates):
    manager._session, manager._reference_count = FailingSession(error), 3
    if propagates:
        with pytest.raises(KeyboardInterrupt):
            manager.cleanup()
    else:
        manager.cleanup()
        assert logs.messages("ERROR") == ["Error closing Zenoh session: cannot"]
    assert manager._session is None and manager._reference_count == 0


def test_interrupt_ends_cleanup_at_once(manager, logs):
    journal = []
    session = manager.get_session(loopback_config())
    manager.register_subscriber("a", Endpoint("a", journal, KeyboardInterrupt()))
    manager.register_subscriber("b", Endpoint("b", journal))
    with pytest.raises(KeyboardInterrupt):
        manager.cleanup()
    assert journal == ["a"]
    assert manager._session is session and not session.is_closed()
    assert logs.messages("ERROR") == []


def test_reset_detaches_instance(manager, logs):
    shared = manager.get_session(loopback_config())
    manager.reset()
    assert manager._initialized is False and SessionManager._instance is None
    fresh = SessionManager()
    assert fresh is not manager and fresh is SessionManager()
    assert "SessionManager initialized" in logs.messages("DEBUG")
    assert fresh._reference_count == 0 and fresh._session is None
    # The module functions keep using the old instance, which still works.
    assert tolvar.get_session_manager() is manager
    assert shared.is_closed()
    reopened = tolvar.get_session(loopback_config())
    other = fresh.get_session(loopback_config())
    assert reopened is not other
    fresh.cleanup()


def test_module_functions_look_manager_up_at_call_time(manager, monkeypatch):
    calls = []

    class Double:
        def get_session(self, config=None):
            calls.append(("get_session", config))
            return "session"

        def cleanup(self):
            calls.append(("cleanup",))

        def get_active_topics(self):
            return "topics"

        def get_active_services(self):
            return "services"

    double = Double()
    monkeypatch.setattr(session_module, "_session_manager", double)
    assert tolvar.get_session("cfg") == "session"
    assert tolvar.get_session_manager() is double
    tolvar.cleanup_session()
    assert tolvar.get_active_topics() == "topics" and tolvar.get_active_services() == "services"
    assert calls == [("get_session", "cfg"), ("cleanup",)]


EXIT_SCRIPT = SCRIPTS / "exit_with_endpoints.py"


def test_process_exit_shuts_down_and_closes(tmp_path):
    config = tmp_path / "loopback.json"
    config.write_text(json.dumps(loopback_settings()))
    proc = subprocess.run([sys.executable, str(EXIT_SCRIPT), str(config)],
                          capture_output=True, text=True, timeout=30)
    assert proc.returncode == 0, proc.stderr
    lines = proc.stdout.splitlines()
    assert lines == ["ready", "shutdown subscriber", "shutdown publisher", "shutdown service",
                     "closed True"]
    # Nothing is logged during the exit: a sink may publish through tolvar.
    assert "Cleaning up SessionManager resources" not in proc.stderr


def test_exit_while_a_daemon_thread_waits_in_a_manager_lock(tmp_path):
    config = tmp_path / "loopback.json"
    config.write_text(json.dumps(loopback_settings()))
    script = SCRIPTS / "exit_daemon_waits.py"
    proc = subprocess.run([sys.executable, str(script), str(config)],
                          capture_output=True, text=True, timeout=60)
    assert proc.returncode == 0, proc.stderr[-2000:]
    assert proc.stdout == "exiting\n"
