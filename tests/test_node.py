"""Node: construction, names, factories, spinning and shutdown, with endpoint
stand-ins where a test needs endpoints that fail, block or record."""

import signal
import subprocess
import sys
import threading
import time

import pytest

import tolvar
from tolvar.patterns import Node

import node_doubles
from node_doubles import wait_until


@pytest.fixture
def fakes(monkeypatch):
    return node_doubles.install(monkeypatch)


def manager():
    return tolvar.get_session_manager()


@pytest.fixture(autouse=True)
def empty_registries():
    # Endpoints a node registered stay registered after the clean-up of an
    # earlier test (they do not unregister themselves): start from empty ones.
    sm = manager()
    for registry in (sm._publishers, sm._subscribers, sm._services):
        registry.clear()


# --- construction ------------------------------------------------------------


def test_defaults_and_the_shared_session(logs):
    first = Node()
    assert (first.name, first.namespace, first.config) == ("tolvar_node", "", None)
    assert "Initialized node 'tolvar_node' in namespace ''" in logs.messages("INFO")
    second = Node("arm", None, "robot1")
    assert second.session is first.session
    assert manager()._reference_count == 2
    assert (first.publishers, first.subscribers, first.services, first.service_clients) == ({}, {}, {}, {})
    assert first._running is False and first._spin_thread is None
    assert first._session_manager is manager()


def test_failed_session_request_propagates_and_counts_nothing(monkeypatch, logs):
    def refuse(config=None):
        raise OSError("no route")

    monkeypatch.setattr(manager(), "get_session", refuse)
    with pytest.raises(OSError, match="no route"):
        Node("arm")
    assert manager()._reference_count == 0
    assert not [m for m in logs.messages() if "arm" in m]


def test_get_session_manager_is_looked_up_at_construction(monkeypatch):
    class Stub:
        def get_session(self, config):
            self.config = config
            return "session"

    stub = Stub()
    monkeypatch.setattr(tolvar.patterns.node, "get_session_manager", lambda: stub)
    config = tolvar.ZenohConfig()
    node = Node("n", config)
    assert node._session_manager is stub and node.session == "session" and stub.config is config


# --- names -------------------------------------------------------------------


@pytest.mark.parametrize("namespace, given, resolved", [
    ("", "/sensors/imu", "/sensors/imu"),
    ("", "sensors/imu", "sensors/imu"),
    (None, "/a", "/a"),
    ("robot1", "camera", "robot1/camera"),
    ("robot1", "/camera", "robot1/camera"),
    ("robot1", "///camera", "robot1/camera"),
    ("robot1", "camera/", "robot1/camera/"),
    ("robot1", "", "robot1/"),
    ("robot1/", "camera", "robot1//camera"),
    ("/robot1", "camera", "/robot1/camera"),
])
def test_resolve_topic(namespace, given, resolved):
    assert Node("n", namespace=namespace)._resolve_topic(given) == resolved


def test_non_text_topic_under_a_namespace_fails_in_resolution(fakes):
    node = Node("n", namespace="r")
    with pytest.raises(AttributeError, match="lstrip"):
        node.create_publisher(42)
    assert Node("m").create_publisher(42).name == 42


# --- factories ---------------------------------------------------------------


def test_factories_pass_keywords_store_register_and_log(fakes, logs):
    node = Node("n", namespace="r")
    cb, handler, ser = (lambda m: None), (lambda r: r), (lambda v: b"")
    pub = node.create_publisher("/cam", ser, {"priority": "data_high"})
    rl = node.create_rate_limited_publisher("cmd", 10, qos=None, burst=3)
    sub = node.create_subscriber("cam", cb)
    srv = node.create_service("/reset", handler)
    cli = node.create_service_client("reset", timeout=2.0)

    assert pub.kwargs == {"topic": "r/cam", "session": node.session, "serializer": ser,
                          "qos": {"priority": "data_high"}}
    assert rl.kwargs == {"topic": "r/cmd", "session": node.session, "rate": 10,
                         "serializer": tolvar.UNSET, "qos": None, "burst": 3}
    assert sub.kwargs == {"topic": "r/cam", "session": node.session, "callback": cb,
                          "deserializer": tolvar.UNSET, "qos": None}
    assert srv.kwargs == {"service_name": "r/reset", "session": node.session, "handler": handler,
                          "request_deserializer": tolvar.UNSET,
                          "response_serializer": tolvar.UNSET}
    assert cli.kwargs == {"service_name": "r/reset", "session": node.session,
                          "request_serializer": tolvar.UNSET,
                          "response_deserializer": tolvar.UNSET, "timeout": 2.0}
    assert all(not e.args for e in fakes.created)

    assert node.publishers == {"r/cam": pub, "r/cmd": rl}
    assert node.subscribers == {"r/cam": sub}
    assert node.services == {"r/reset": srv}
    assert node.service_clients == {"r/reset": cli}
    sm = manager()
    assert sm._publishers["r/cam"] is pub and sm._publishers["r/cmd"] is rl
    assert sm._subscribers["r/cam"] is sub and sm._services["r/reset"] is srv
    assert cli not in sm._services.values()

    debug = logs.messages("DEBUG")
    for line in ("Created publisher for topic 'r/cam'",
                 "Created rate-limited publisher for topic 'r/cmd' at 10 Hz",
                 "Created subscriber for topic 'r/cam'", "Created service 'r/reset'",
                 "Created service client for 'r/reset'"):
        assert line in debug


def test_rate_is_logged_in_its_own_text_form(fakes, logs):
    Node("n", namespace="r").create_rate_limited_publisher("cmd", 10.0)
    assert "Created rate-limited publisher for topic 'r/cmd' at 10.0 Hz" in logs.messages("DEBUG")


def test_a_name_used_again_replaces_without_shutting_down(fakes):
    node = Node("n")
    first = node.create_publisher("a")
    node.create_publisher("b")
    second = node.create_rate_limited_publisher("a", 5)
    assert list(node.publishers) == ["a", "b"] and node.publishers["a"] is second
    assert manager()._publishers["a"] is second
    assert first.shutdown_calls == 0
    node.shutdown()
    assert first.shutdown_calls == 0 and second.shutdown_calls == 1


def test_failing_constructor_changes_nothing(fakes):
    node = Node("n")
    fakes.fail_create.add("bad")
    for create in (node.create_publisher, node.create_subscriber, node.create_service):
        args = ("bad",) if create == node.create_publisher else ("bad", print)
        with pytest.raises(RuntimeError, match="cannot declare bad"):
            create(*args)
    with pytest.raises(RuntimeError):
        node.create_service_client("bad")
    assert (node.publishers, node.subscribers, node.services, node.service_clients) == ({}, {}, {}, {})
    assert manager().get_stats() == {"publishers": {}, "subscribers": {}, "services": {}}


def test_factories_dispatch_through_the_subclass(fakes):
    class Upper(Node):
        def _resolve_topic(self, topic):
            return topic.upper()

    node = Upper("n")
    assert node.create_subscriber("cam", print).name == "CAM"
    assert list(node.subscribers) == ["CAM"]


# --- shutdown ----------------------------------------------------------------


def test_shutdown_order_unregistration_and_release(fakes, logs):
    node = Node("n")
    node.create_service("s1", print)
    node.create_subscriber("t1", print)
    node.create_publisher("t1")
    node.create_publisher("t2")
    client = node.create_service_client("s1")
    count = manager()._reference_count
    logs.clear()
    node.shutdown()

    assert [e[1:] for e in fakes.events] == [
        ("Publisher", "t1"), ("Publisher", "t2"), ("Subscriber", "t1"), ("Service", "s1")]
    assert client.shutdown_calls == 0
    assert manager().get_stats() == {"publishers": {}, "subscribers": {}, "services": {}}
    assert manager()._reference_count == count - 1
    assert list(node.publishers) == ["t1", "t2"] and list(node.service_clients) == ["s1"]
    assert logs.messages() == [
        "Shutting down node 'n'",
        "Shutdown publisher for 't1'", "Shutdown publisher for 't2'",
        "Shutdown subscriber for 't1'", "Shutdown service 's1'",
        f"Session reference count: {count - 1}",
        "Released session reference for node 'n'"]


def test_shutdown_goes_on_after_a_failing_endpoint(fakes, logs):
    node = Node("n")
    for name in ("a", "b", "c"):
        node.create_publisher(name)
    node.create_subscriber("a", print)
    fakes.fail_shutdown["b"] = ValueError("stuck")
    node.shutdown()
    assert ("Error shutting down publisher for 'b': stuck") in logs.messages("ERROR")
    assert [e[2] for e in fakes.events] == ["a", "b", "c", "a"]
    # The failing entry stays registered: its unregistration was skipped.
    assert list(manager()._publishers) == ["b"]
    assert "Released session reference for node 'n'" in logs.messages("INFO")


def test_interrupt_inside_shutdown_ends_it_at_once(fakes):
    node = Node("n")
    node.create_publisher("a")
    node.create_publisher("b")
    fakes.fail_shutdown["a"] = KeyboardInterrupt()
    count = manager()._reference_count
    with pytest.raises(KeyboardInterrupt):
        node.shutdown()
    assert [e[2] for e in fakes.events] == ["a"]
    assert manager()._reference_count == count
    fakes.fail_shutdown.clear()


def test_repeated_shutdown_repeats_every_step_and_never_counts_below_zero(fakes, logs):
    node = Node("n")
    pub = node.create_publisher("a")
    for _ in range(3):
        node.shutdown()
    assert pub.shutdown_calls == 3
    assert manager()._reference_count == 0
    assert logs.messages("INFO").count("Released session reference for node 'n'") == 3


def test_shutdown_of_a_partly_built_node_skips_the_release(monkeypatch, logs):
    monkeypatch.setattr(manager(), "get_session", lambda config=None: 1 / 0)
    node = Node.__new__(Node)
    with pytest.raises(ZeroDivisionError):
        node.__init__("half")
    node.shutdown()
    assert "Released session reference for node 'half'" not in logs.messages()


def test_overlapping_shutdowns_take_each_endpoint_down_once_at_a_time(fakes):
    node = Node("n")
    for name in ("a", "b", "c"):
        node.create_publisher(name)
    fakes.shutdown_delay = 0.1
    errors = []

    def stop():
        try:
            node.shutdown()
        except BaseException as e:  # pragma: no cover - the failure being tested
            errors.append(e)

    threads = [threading.Thread(target=stop) for _ in range(3)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(10)
    assert not errors
    assert fakes.max_active_shutdowns == 1
    assert manager().get_stats()["publishers"] == {}
    # Once nothing overlaps any more, a shutdown takes everything down again.
    before = len(fakes.events)
    node.shutdown()
    assert len(fakes.events) == before + 3


def test_context_manager_shuts_down_and_lets_the_exception_through(fakes):
    with pytest.raises(ValueError):
        with Node("n") as node:
            assert isinstance(node, Node)
            pub = node.create_publisher("a")
            raise ValueError("inside")
    assert pub.shutdown_calls == 1


# --- spinning ----------------------------------------------------------------


def once_spinning(node, delay, action, *args):
    """Runs `action(*args)` on another thread `delay` seconds after `node`
    starts spinning (a stop that came before spin() would be overridden)."""
    def run():
        wait_until(lambda: node._running is True)
        time.sleep(delay)
        action(*args)

    thread = threading.Thread(target=run, daemon=True)
    thread.start()
    return thread


def test_spin_once_sleeps_and_ignores_the_flag():
    node = Node("n")
    start = time.monotonic()
    for _ in range(10):
        node.spin_once()   # no sleep: ten of the 0.1 s steps of spin() would take a second
    assert time.monotonic() - start < 0.5
    node._running = False
    start = time.monotonic()
    node.spin_once(0.3)
    assert 0.25 < time.monotonic() - start < 2.0
    with pytest.raises(ValueError):
        node.spin_once(-1)


def test_shutdown_from_another_thread_ends_spin_which_shuts_down_again(fakes, logs):
    node = Node("n")
    pub = node.create_publisher("a")
    stopper = once_spinning(node, 0.3, node.shutdown)
    start = time.monotonic()
    node.spin()
    elapsed = time.monotonic() - start
    stopper.join()
    assert 0.25 < elapsed < 3.0
    assert node._running is False
    assert "Node 'n' spinning..." in logs.messages("INFO")
    assert logs.messages("INFO").count("Shutting down node 'n'") == 2
    assert pub.shutdown_calls == 2 and manager()._reference_count == 0


def test_interrupt_ends_spin_normally_after_the_shutdown(fakes, logs):
    node = Node("n")
    node.create_publisher("a")
    main = threading.main_thread().ident
    assert threading.get_ident() == main
    once_spinning(node, 0.3, signal.pthread_kill, main, signal.SIGINT)
    start = time.monotonic()
    assert node.spin() is None
    assert time.monotonic() - start < 3.0
    info = logs.messages("INFO")
    assert info.index("Node 'n' interrupted") < info.index("Shutting down node 'n'")
    assert "Shutdown publisher for 'a'" in logs.messages("DEBUG")


def test_other_exceptions_propagate_from_spin_after_the_shutdown(fakes, logs):
    class Stop(Exception):
        pass

    def raise_stop(signum, frame):
        raise Stop("from handler")

    previous = signal.signal(signal.SIGUSR1, raise_stop)
    try:
        node = Node("n")
        once_spinning(node, 0.2, signal.pthread_kill, threading.main_thread().ident, signal.SIGUSR1)
        with pytest.raises(Stop):
            node.spin()
    finally:
        signal.signal(signal.SIGUSR1, previous)
    assert "Shutting down node 'n'" in logs.messages("INFO")
    assert "Node 'n' interrupted" not in logs.messages()


def test_spin_calls_the_subclass_shutdown_and_its_failure_wins():
    class Failing(Node):
        def shutdown(self):
            super().shutdown()
            raise RuntimeError("shutdown failed")

    node = Failing("n")
    once_spinning(node, 0.2, setattr, node, "_running", False)
    with pytest.raises(RuntimeError, match="shutdown failed"):
        node.spin()


def test_background_spin_thread(logs):
    node = Node("cam")
    node.spin_in_background()
    first = node._spin_thread
    assert first.daemon and first.name == "Node-cam-spin" and first.is_alive()
    assert node._running is True
    node.spin_in_background()
    assert node._spin_thread is first
    assert "Node 'cam' already spinning in background" in logs.messages("WARNING")
    start = time.monotonic()
    node.shutdown()
    assert not first.is_alive() and time.monotonic() - start < 1.5
    node.spin_in_background()
    assert node._spin_thread is not first and node._spin_thread.name == "Node-cam-spin"
    node.shutdown()


def test_background_spin_threads_do_not_hold_up_or_crash_interpreter_exit(tmp_path):
    script = tmp_path / "spin_at_exit.py"
    script.write_text(
        "import sys, threading, tolvar\n"
        "from tolvar.patterns import Node\n"
        "node = Node('n')\n"
        "node.spin_in_background()\n"
        "def busy():\n"
        "    while True:\n"
        "        node.spin_once(0.0005)\n"
        "for _ in range(4):\n"
        "    threading.Thread(target=busy, daemon=True).start()\n"
        "print('leaving')\n")
    for _ in range(3):
        out = subprocess.run([sys.executable, str(script)], capture_output=True, text=True, timeout=60)
        assert out.returncode == 0, out.stderr[-2000:]
        assert out.stdout.strip() == "leaving"


# --- time and logging --------------------------------------------------------


def test_clock_and_log_prefix(logs):
    node = Node("arm")
    assert abs(node.get_time() - time.time()) < 1.0
    assert isinstance(node.get_time_ns(), int) and abs(node.get_time_ns() - time.time_ns()) < 10**9
    node.log_warning("low battery")
    node.name = 7
    node.log_info(3.5)
    node.log_error("e")
    node.log_debug("d")
    assert ("WARNING", "[arm] low battery") in logs.records
    assert ("INFO", "[7] 3.5") in logs.records
    assert ("ERROR", "[7] e") in logs.records and ("DEBUG", "[7] d") in logs.records
