from collections.abc import Callable
from types import TracebackType
from typing import Any, Self, TypedDict

import zenoh
from tolvar.api.publisher import EndpointLock
from tolvar.core.constants import _ConfigArg, _Deserializer, _Serializer, _UnsetType

class _ServiceStats(TypedDict):
    service_name: str
    request_count: int
    last_request_time_ns: int | None

class _ClientStats(TypedDict):
    service_name: str
    call_count: int
    last_call_time_ns: int | None

class Service:
    """Answers requests on one service name through a Zenoh queryable.

    A handler that fails is answered with {"error": text, "type": "service_handler_error"},
    encoded by serialize_auto.
    """

    service_name: str
    handler: Callable[[Any], Any]
    request_deserializer: _Deserializer | None
    response_serializer: _Serializer | None
    _session: zenoh.Session
    _managed_session: bool
    _request_count: int
    _last_request_time_ns: int | None
    _lock: EndpointLock
    _queryable: zenoh.Queryable[None]
    def __init__(
        self,
        service_name: str,
        handler: Callable[[Any], Any],
        session: zenoh.Session | None = None,
        request_deserializer: _Deserializer | _UnsetType | None = ...,
        response_serializer: _Serializer | _UnsetType | None = ...,
        config: _ConfigArg = None,
    ) -> None: ...
    @property
    def session(self) -> zenoh.Session: ...
    @property
    def queryable(self) -> zenoh.Queryable[None]: ...
    def _on_query(self, query: zenoh.Query) -> None: ...
    def get_stats(self) -> _ServiceStats: ...
    def shutdown(self) -> None:
        """Unregisters (standalone) and undeclares; never raises; repeatable."""
    def __del__(self) -> None: ...
    def __enter__(self) -> Self: ...
    def __exit__(
        self, exc_type: type[BaseException] | None, exc_val: BaseException | None, exc_tb: TracebackType | None
    ) -> None: ...

class ServiceClient:
    """Calls the service of one name: one Zenoh get per call, the first successful reply decoded."""

    service_name: str
    request_serializer: _Serializer | None
    response_deserializer: _Deserializer | None
    timeout: float
    _session: zenoh.Session
    _call_count: int
    _last_call_time_ns: int | None
    _lock: EndpointLock
    def __init__(
        self,
        service_name: str,
        session: zenoh.Session | None = None,
        request_serializer: _Serializer | _UnsetType | None = ...,
        response_deserializer: _Deserializer | _UnsetType | None = ...,
        timeout: float = 5.0,
        config: _ConfigArg = None,
    ) -> None: ...
    @property
    def session(self) -> zenoh.Session: ...
    def call(self, request: Any = None, timeout: float | None = None) -> Any:
        """The decoded response; None on a time-out, an empty reply, an error reply or any failure (logged)."""
    def call_async(self, request: Any = None, callback: Callable[[Any], object] | None = None) -> None:
        """Calls on a new daemon thread and hands the response (or None) to `callback`."""
    def wait_for_service(self, timeout: float = 5.0) -> bool:
        """True once the service answers a probe (its handler is called with None), False after `timeout` s."""
    def get_stats(self) -> _ClientStats: ...
