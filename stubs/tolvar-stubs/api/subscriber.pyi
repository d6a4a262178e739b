from collections.abc import Callable
from types import TracebackType
from typing import Any, Self, TypedDict

from typing_extensions import disjoint_base

import zenoh
from tolvar.api.publisher import EndpointLock
from tolvar.core.constants import _ConfigArg, _Deserializer, _QoS, _UnsetType

class _SubscriberStats(TypedDict):
    topic: str
    receive_count: int
    last_receive_time_ns: int | None
    buffer_size: int

@disjoint_base
class _SubscriberCore:
    def __init__(self, *args: Any, **kwargs: Any) -> None: ...
    callback: Callable[[Any], object] | None
    deserializer: _Deserializer | None
    buffer_size: int
    _message_buffer: list[Any]
    _buffer_lock: EndpointLock
    _lock: EndpointLock
    _latest_message: Any
    _receive_count: int
    _last_receive_time_ns: int | None

class Subscriber(_SubscriberCore):
    """Receives the messages of one topic: decodes, counts, keeps the latest and a buffer, runs `callback`.

    Without a session it takes the shared session and registers itself with the
    session manager; with one (node mode) it uses that session and registers nothing.
    """

    topic: str
    _session: zenoh.Session
    _managed_session: bool
    def __init__(
        self,
        topic: str,
        callback: Callable[[Any], object] | None = None,
        session: zenoh.Session | None = None,
        deserializer: _Deserializer | _UnsetType | None = ...,
        config: _ConfigArg = None,
        buffer_size: int = 1,
        qos: _QoS | None = None,
    ) -> None: ...
    @property
    def session(self) -> zenoh.Session: ...
    @property
    def zenoh_subscriber(self) -> zenoh.Subscriber[None]: ...
    def _on_sample(self, sample: zenoh.Sample, /) -> None: ...
    def get_latest(self) -> Any:
        """The latest decoded message, or None before the first."""
    def get_buffer(self) -> list[Any]:
        """A copy of the buffered messages, oldest first."""
    def wait_for_message(self, timeout: float = 5.0) -> Any:
        """The latest message once a new one has arrived, or None after `timeout` seconds."""
    def get_stats(self) -> _SubscriberStats: ...
    def shutdown(self) -> None:
        """Unregisters (standalone) and undeclares; never raises; repeatable."""
    def __del__(self) -> None: ...
    def __enter__(self) -> Self: ...
    def __exit__(
        self, exc_type: type[BaseException] | None, exc_val: BaseException | None, exc_tb: TracebackType | None
    ) -> None: ...

class BufferedSubscriber(Subscriber):
    """A Subscriber that keeps the last 100 messages by default."""

    def __init__(
        self,
        topic: str,
        callback: Callable[[Any], object] | None = None,
        session: zenoh.Session | None = None,
        deserializer: _Deserializer | _UnsetType | None = ...,
        config: _ConfigArg = None,
        buffer_size: int = 100,
        qos: _QoS | None = None,
    ) -> None: ...
    def clear_buffer(self) -> None: ...
    def get_buffer_size(self) -> int:
        """The number of messages buffered now (not the capacity)."""
