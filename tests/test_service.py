"""Services and service clients in one process, over the shared loopback
session: replies, the service error reply, decoding failures, time-outs,
asynchronous calls, probes, statistics and shutdown."""

import threading
import time

import numpy as np
import pytest

import tolvar
from tolvar.api import service as service_module
from tolvar.api.service import Service, ServiceClient


def raw_replies(name, payload=None, timeout=1.0):
    """Every reply to one Zenoh query, as (ok bytes or None, error bytes or None)."""
    session = tolvar.get_session()
    kwargs = {"timeout": timeout} if payload is None else {"payload": payload, "timeout": timeout}
    result = []
    for reply in session.get(name, **kwargs):
        ok = reply.ok
        result.append((ok.payload.to_bytes() if ok else None,
                       None if ok else reply.err.payload.to_bytes()))
    return result


def error_reply(text):
    return service_module.serialize_auto({"error": text, "type": "service_handler_error"})


@pytest.fixture
def adder():
    with Service("test/add", lambda r: {"sum": r["a"] + r["b"]}) as svc:
        yield svc


def test_round_trip_and_statistics(logs, adder):
    client = ServiceClient("test/add")
    assert client.get_stats() == {"service_name": "test/add", "call_count": 0, "last_call_time_ns": None}
    assert adder.get_stats() == {"service_name": "test/add", "request_count": 0,
                                 "last_request_time_ns": None}
    before = time.time_ns()
    assert client.call({"a": 2, "b": 3}) == {"sum": 5}
    assert client.call({"a": 1, "b": 1}, timeout=2.0) == {"sum": 2}
    stats = client.get_stats()
    assert stats["call_count"] == 2 and stats["last_call_time_ns"] >= before
    stats = adder.get_stats()
    assert stats["request_count"] == 2 and stats["last_request_time_ns"] >= before
    assert "Created standalone service 'test/add'" in logs.messages("INFO")
    assert "Created service client for 'test/add'" in logs.messages("DEBUG")
    assert adder.session is tolvar.get_session() and client.session is adder.session
    assert adder.queryable is adder._queryable
    assert tolvar.get_active_services() == ["test/add"]


@pytest.mark.parametrize("value", [np.arange(12, dtype=np.float32).reshape(3, 4), {1, 2}, (1, "a", 2.5j)],
                         ids=["array", "set", "tuple"])
def test_arrays_and_pickled_values_round_trip(value):
    with Service("test/echo", lambda r: r):
        back = ServiceClient("test/echo").call(value)
    if isinstance(value, np.ndarray):
        assert back.dtype == value.dtype and np.array_equal(back, value) and not back.flags.writeable
    else:
        assert back == value and type(back) is type(value)


def test_fields_are_read_at_every_query(adder):
    client = ServiceClient("test/add")
    adder.handler = lambda r: ["new", r]
    assert client.call(7) == ["new", 7]
    client.response_deserializer = None
    assert isinstance(client.call(7), bytes)


@pytest.mark.parametrize("encoder", ["auto", None, "custom"])
def test_handler_returning_none_replies_with_empty_payload(encoder, logs):
    kwargs = {} if encoder == "auto" else {
        "response_serializer": None if encoder is None else (lambda v: b"custom")}
    with Service("test/none", lambda r: None, **kwargs):
        assert raw_replies("test/none", b"") == [(b"", None)]
        logs.clear()
        assert ServiceClient("test/none").call({"x": 1}) is None
    assert not logs.messages("ERROR") and not logs.messages("WARNING")


@pytest.mark.parametrize("encoder", ["auto", None, "custom"])
def test_handler_failure_sends_the_same_error_reply_whatever_the_encoder(encoder, logs):
    def handler(request):
        raise ValueError("boom")

    kwargs = {} if encoder == "auto" else {
        "response_serializer": None if encoder is None else (lambda v: b"custom")}
    with Service("test/fail", handler, **kwargs) as svc:
        assert raw_replies("test/fail", b"") == [(error_reply("boom"), None)]
        assert "Service handler error for 'test/fail': boom" in logs.messages("ERROR")
        assert svc.get_stats()["request_count"] == 1

        logs.clear()
        assert ServiceClient("test/fail").call({"x": 1}) is None
        assert logs.messages("ERROR") == ["Service handler error for 'test/fail': boom",
                                          "Service error from 'test/fail': boom"]
        # Without a decoder the client hands back the error reply's bytes.
        assert ServiceClient("test/fail", response_deserializer=None).call({"x": 1}) == error_reply("boom")


def test_failing_encoder_or_reply_gives_the_error_reply(logs):
    def encoder(value):
        raise RuntimeError("cannot encode")

    with Service("test/enc", lambda r: 1, response_serializer=encoder):
        assert raw_replies("test/enc", b"") == [(error_reply("cannot encode"), None)]
    # A payload Zenoh refuses fails the reply itself.
    with Service("test/refused", lambda r: 12345, response_serializer=None):
        [(data, _)] = raw_replies("test/refused", b"")
        assert service_module.deserialize_auto(data)["type"] == "service_handler_error"
    assert any(m.startswith("Service handler error for 'test/refused': ") for m in logs.messages("ERROR"))


def test_dictionary_with_error_key_is_a_failure(logs):
    with Service("test/dicts", lambda r: {"error": "bad input"} if r else {"fine": True}):
        client = ServiceClient("test/dicts")
        assert client.call(1) is None
        assert logs.messages("ERROR") == ["Service error from 'test/dicts': bad input"]
        assert client.call(0) == {"fine": True}


def test_undecodable_request_gets_no_reply_and_is_not_counted(logs):
    seen = []
    with Service("test/decode", seen.append) as svc:
        client = ServiceClient("test/decode", request_serializer=None, timeout=0.3)
        start = time.monotonic()
        assert client.call(b"\xffnot a payload") is None
        assert time.monotonic() - start >= 0.28
        assert seen == [] and svc.get_stats()["request_count"] == 0
        [failure] = logs.messages("ERROR")
        assert failure.startswith("Failed to process query for service 'test/decode': ")
        assert logs.messages("WARNING") == ["No response from service 'test/decode' within 0.3s"]
        assert client.get_stats()["call_count"] == 1


@pytest.mark.parametrize("decoder, expected", [
    ("auto", None),
    (None, b""),
    ("custom", ("decoded", b"")),
])
def test_payload_present_but_empty(decoder, expected):
    seen = []
    kwargs = {} if decoder == "auto" else {
        "request_deserializer": None if decoder is None else (lambda b: ("decoded", b))}
    with Service("test/empty", seen.append, **kwargs):
        raw_replies("test/empty", b"")
    assert seen == [expected]


def test_query_without_payload_is_counted_and_not_decoded():
    seen = []

    def decoder(data):
        raise AssertionError("no payload, no decoding")

    with Service("test/probe", seen.append, request_deserializer=decoder) as svc:
        assert raw_replies("test/probe") == [(b"", None)]
    assert seen == [None] and svc.get_stats()["request_count"] == 1


def test_request_none_sends_empty_bytes_whatever_the_encoder():
    seen = []
    with Service("test/req", seen.append, request_deserializer=None):
        client = ServiceClient("test/req", request_serializer=lambda v: b"never")
        assert client.call() is None
    assert seen == [b""]


def test_client_encoder_failure(logs):
    def encoder(value):
        raise TypeError("no way")

    client = ServiceClient("test/x", request_serializer=encoder)
    assert client.call(1) is None
    assert logs.messages("ERROR") == ["Failed to call service 'test/x': no way"]
    assert client.get_stats()["call_count"] == 0


@pytest.mark.parametrize("client_timeout, call_timeout, waited, text", [
    (0.3, None, 0.3, "0.3"),
    (0.3, 0, 0.3, "0.3"),
    (5.0, 0.2, 0.2, "0.2"),
    (0, None, 0.0, "0"),
])
def test_time_out_returns_none_with_the_warning(client_timeout, call_timeout, waited, text, logs):
    client = ServiceClient("test/nobody", timeout=client_timeout)
    start = time.monotonic()
    assert client.call({"q": 1}, timeout=call_timeout) is None
    elapsed = time.monotonic() - start
    # Far from the other time-outs (none, the client's, the default): a
    # loaded machine may wake the call late, never early.
    assert waited - 0.02 <= elapsed < waited + 1.0
    assert logs.messages("WARNING") == [f"No response from service 'test/nobody' within {text}s"]
    assert not logs.messages("ERROR")
    assert client.get_stats()["call_count"] == 1


def test_slow_service_times_out_with_the_warning(logs):
    release = threading.Event()
    with Service("test/slow", lambda r: release.wait(2)):
        assert ServiceClient("test/slow", timeout=0.3).call(1) is None
        release.set()
    assert logs.messages("WARNING") == ["No response from service 'test/slow' within 0.3s"]
    assert not logs.messages("ERROR")


def test_call_async_runs_on_a_named_daemon_thread(adder, logs):
    done = threading.Event()
    seen = []

    def callback(response):
        seen.append((response, threading.current_thread().name, threading.current_thread().daemon))
        done.set()

    assert ServiceClient("test/add").call_async({"a": 4, "b": 5}, callback) is None
    assert done.wait(5)
    assert seen == [({"sum": 9}, "ServiceCall-test/add", True)]


def test_call_async_callback_errors_and_time_outs(logs):
    done = threading.Event()
    seen = []

    def callback(response):
        seen.append(response)
        done.set()
        raise RuntimeError("callback broke")

    ServiceClient("test/nobody", timeout=0.1).call_async(1, callback)
    assert done.wait(5)
    deadline = time.monotonic() + 2
    while "Error in async callback for 'test/nobody': callback broke" not in logs.messages("ERROR"):
        assert time.monotonic() < deadline
        time.sleep(0.01)
    assert seen == [None]


def test_call_async_without_callback(adder):
    ServiceClient("test/add").call_async({"a": 1, "b": 1})
    deadline = time.monotonic() + 5
    while adder.get_stats()["request_count"] < 1:
        assert time.monotonic() < deadline
        time.sleep(0.01)


def test_wait_for_service():
    def handler(request):
        if request is None:
            raise ValueError("probe")
        return request

    with Service("test/up", handler) as svc:
        client = ServiceClient("test/up")
        assert client.wait_for_service(0) is False
        assert svc.get_stats()["request_count"] == 0
        assert client.wait_for_service(2.0) is True
        assert svc.get_stats()["request_count"] == 1
        assert client.get_stats()["call_count"] == 0
    start = time.monotonic()
    assert ServiceClient("test/down").wait_for_service(0.3) is False
    assert 0.28 <= time.monotonic() - start < 1.0


def test_interrupts_pass_every_guard(logs):
    def interrupt(value):
        raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        ServiceClient("test/x", request_serializer=interrupt).call(1)
    with pytest.raises(SystemExit):
        ServiceClient("test/x").call(1, timeout=SystemExitTimeout())
    assert not logs.messages("ERROR")


class SystemExitTimeout:
    def __bool__(self):
        raise SystemExit(3)


@pytest.mark.filterwarnings("ignore::pytest.PytestUnraisableExceptionWarning")
def test_handler_interrupt_is_not_logged_and_gets_no_reply(logs):
    def handler(request):
        raise KeyboardInterrupt

    with Service("test/ki", handler):
        assert ServiceClient("test/ki", timeout=0.3).call(1) is None
    assert not any("test/ki'" in m for m in logs.messages("ERROR"))


def test_concurrent_calls_are_all_answered():
    def handler(request):
        time.sleep(0.05)
        return request * 2

    with Service("test/many", handler) as svc:
        client = ServiceClient("test/many")
        results = [None] * 8
        threads = [threading.Thread(target=lambda i=i: results.__setitem__(i, client.call(i)))
                   for i in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(10)
        assert results == [i * 2 for i in range(8)]
        assert svc.get_stats()["request_count"] == 8
        assert client.get_stats()["call_count"] == 8


def test_node_mode_uses_the_session_and_never_registers(logs):
    session = tolvar.get_session()
    with Service("test/node", lambda r: r, session=session, config="/no/such/file.json") as svc:
        assert svc.session is session and svc._managed_session is False
        assert ServiceClient("test/node", session=session).call(5) == 5
        assert tolvar.get_active_services() == []
    assert "Service 'test/node' started" in logs.messages("INFO")


def test_failed_declaration_is_logged_and_raised(logs):
    with pytest.raises(Exception) as caught:
        Service("bad//key", lambda r: r)
    assert logs.messages("ERROR") == [f"Failed to create service 'bad//key': {caught.value}"]
    assert tolvar.get_active_services() == []


def test_shutdown_twice_is_silent_and_with_block_propagates(logs):
    with pytest.raises(RuntimeError, match="inside"):
        with Service("test/twice", lambda r: r) as svc:
            raise RuntimeError("inside")
    svc.shutdown()
    svc.shutdown()
    assert not logs.messages("WARNING")
    assert tolvar.get_active_services() == []
    assert ServiceClient("test/twice", timeout=0.2).call(1) is None


def test_other_shutdown_failures_are_warnings(logs):
    svc = Service("test/warn", lambda r: r)

    class Broken:
        def undeclare(self):
            raise RuntimeError("zenoh went away")

    real = svc._queryable
    svc._queryable = Broken()
    svc.shutdown()
    assert logs.messages("WARNING") == ["Error shutting down service: zenoh went away"]
    real.undeclare()


def test_shutdown_removes_only_its_own_registry_entry():
    first = Service("test/shared", lambda r: "first")
    second = Service("test/shared", lambda r: "second")
    assert tolvar.get_session_manager().get_stats()["services"]["test/shared"] is second
    first.shutdown()
    assert tolvar.get_session_manager().get_stats()["services"]["test/shared"] is second
    assert ServiceClient("test/shared").call(1) == "second"
    second.shutdown()
    assert tolvar.get_active_services() == []


def test_dropped_standalone_service_keeps_answering():
    Service("test/kept", lambda r: "still here")
    import gc
    gc.collect()
    assert ServiceClient("test/kept").call(1) == "still here"
