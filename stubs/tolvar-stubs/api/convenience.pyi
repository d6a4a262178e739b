from collections.abc import Callable
from typing import Any

from tolvar.api.service import Service
from tolvar.api.subscriber import Subscriber
from tolvar.core.constants import _ConfigArg, _Deserializer, _Serializer, _UnsetType

def publish(
    topic: str, message: Any, config: _ConfigArg = None, serializer: _Serializer | _UnsetType | None = ...
) -> None:
    """Publishes one message on `topic` through a publisher that lives only for this call."""

def subscribe(
    topic: str,
    callback: Callable[[Any], object],
    config: _ConfigArg = None,
    deserializer: _Deserializer | _UnsetType | None = ...,
) -> Subscriber:
    """A live standalone Subscriber calling `callback`; the caller shuts it down."""

def subscribe_once(
    topic: str, timeout: float = 5.0, config: _ConfigArg = None, deserializer: _Deserializer | _UnsetType | None = ...
) -> Any:
    """The next message on `topic`, or None after `timeout` seconds."""

def get_latest(
    topic: str, timeout: float = 1.0, config: _ConfigArg = None, deserializer: _Deserializer | _UnsetType | None = ...
) -> Any:
    """The next message on `topic`, or None after `timeout` seconds (1 s by default)."""

def wait_for_message(
    topic: str, timeout: float = 5.0, config: _ConfigArg = None, deserializer: _Deserializer | _UnsetType | None = ...
) -> Any:
    """The next message on `topic`, or None after `timeout` seconds."""

def call_service(
    service_name: str,
    request: Any = None,
    timeout: float = 5.0,
    config: _ConfigArg = None,
    request_serializer: _Serializer | _UnsetType | None = ...,
    response_deserializer: _Deserializer | _UnsetType | None = ...,
) -> Any:
    """Calls the service once: the response, or None (logged) on a time-out or failure."""

def serve(
    service_name: str,
    handler: Callable[[Any], Any],
    config: _ConfigArg = None,
    request_deserializer: _Deserializer | _UnsetType | None = ...,
    response_serializer: _Serializer | _UnsetType | None = ...,
) -> Service:
    """A live standalone Service; the caller shuts it down."""
