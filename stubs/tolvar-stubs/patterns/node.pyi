import threading
from collections.abc import Callable
from types import TracebackType
from typing import Any, Self

import zenoh
from tolvar.api.publisher import Publisher, RateLimitedPublisher
from tolvar.api.service import Service, ServiceClient
from tolvar.api.subscriber import Subscriber
from tolvar.core.config import ZenohConfig
from tolvar.core.constants import _Deserializer, _QoS, _Serializer, _UnsetType
from tolvar.core.session import SessionManager

class Node:
    """One component: its endpoints under a name and a namespace, on the shared session, with one shutdown."""

    name: str
    namespace: str
    config: ZenohConfig | None
    publishers: dict[str, Publisher]
    subscribers: dict[str, Subscriber]
    services: dict[str, Service]
    service_clients: dict[str, ServiceClient]
    session: zenoh.Session
    _running: bool
    _spin_thread: threading.Thread | None
    _session_manager: SessionManager
    def __init__(self, name: str = "tolvar_node", config: ZenohConfig | None = None, namespace: str = "") -> None: ...
    def _resolve_topic(self, topic: str) -> str: ...
    def create_publisher(
        self, topic: str, serializer: _Serializer | _UnsetType | None = ..., qos: _QoS | None = None
    ) -> Publisher: ...
    def create_rate_limited_publisher(
        self,
        topic: str,
        rate: float,
        serializer: _Serializer | _UnsetType | None = ...,
        qos: _QoS | None = None,
        burst: int = 1,
    ) -> RateLimitedPublisher: ...
    def create_subscriber(
        self,
        topic: str,
        callback: Callable[[Any], object],
        deserializer: _Deserializer | _UnsetType | None = ...,
        qos: _QoS | None = None,
    ) -> Subscriber: ...
    def create_service(
        self,
        service_name: str,
        handler: Callable[[Any], Any],
        request_deserializer: _Deserializer | _UnsetType | None = ...,
        response_serializer: _Serializer | _UnsetType | None = ...,
    ) -> Service: ...
    def create_service_client(
        self,
        service_name: str,
        request_serializer: _Serializer | _UnsetType | None = ...,
        response_deserializer: _Deserializer | _UnsetType | None = ...,
        timeout: float = 5.0,
    ) -> ServiceClient: ...
    def spin(self) -> None:
        """Waits on this thread until the node is stopped or interrupted, then shuts it down."""
    def spin_once(self, timeout: float = 0.0) -> None: ...
    def spin_in_background(self) -> None:
        """Starts the daemon thread "Node-<name>-spin" that waits while the node runs."""
    def _spin_background(self) -> None: ...
    def shutdown(self) -> None: ...
    def __enter__(self) -> Self: ...
    def __exit__(
        self, exc_type: type[BaseException] | None, exc_val: BaseException | None, exc_tb: TracebackType | None
    ) -> None: ...
    def get_time(self) -> float: ...
    def get_time_ns(self) -> int: ...
    def log_info(self, msg: str) -> None: ...
    def log_warning(self, msg: str) -> None: ...
    def log_error(self, msg: str) -> None: ...
    def log_debug(self, msg: str) -> None: ...
