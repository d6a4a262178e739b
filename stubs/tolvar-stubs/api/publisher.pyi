from types import TracebackType
from typing import Any, Self, TypedDict

from typing_extensions import disjoint_base

import zenoh
from tolvar.core.constants import _ConfigArg, _Payload, _QoS, _Serializer, _UnsetType
from tolvar.utils.rate_limiter import _RateStats

class _PublisherStats(TypedDict):
    topic: str
    publish_count: int
    last_publish_time_ns: int | None

@disjoint_base
class EndpointLock:
    """A plain non-reentrant lock, as threading.Lock, that an endpoint's message path takes without a Python call."""

    def __init__(self) -> None: ...
    def acquire(self, blocking: bool = True, timeout: float = -1.0) -> bool: ...
    def release(self) -> None: ...
    def locked(self) -> bool: ...
    def __enter__(self) -> bool: ...
    def __exit__(
        self, exc_type: type[BaseException] | None, exc_val: BaseException | None, exc_tb: TracebackType | None
    ) -> None: ...

@disjoint_base
class _PublisherCore:
    def __init__(self, *args: Any, **kwargs: Any) -> None: ...
    serializer: _Serializer | None
    _zenoh_publisher: zenoh.Publisher
    _lock: EndpointLock
    _publish_count: int
    _last_publish_time_ns: int | None

class Publisher(_PublisherCore):
    """Sends messages on one topic through a Zenoh publisher.

    Without a session it takes the shared session and registers itself with the
    session manager; with one (node mode) it uses that session and registers nothing.
    """

    topic: str
    _session: zenoh.Session
    _managed_session: bool
    def __init__(
        self,
        topic: str,
        session: zenoh.Session | None = None,
        serializer: _Serializer | _UnsetType | None = ...,
        config: _ConfigArg = None,
        qos: _QoS | None = None,
    ) -> None: ...
    @property
    def session(self) -> zenoh.Session: ...
    @property
    def zenoh_publisher(self) -> zenoh.Publisher: ...
    def publish(self, message: Any) -> None:
        """Sends one message: bytes unchanged, anything else through the serializer (unless it is None)."""
    def publish_raw(self, data: _Payload) -> None:
        """Sends `data` without any encoding."""
    def get_stats(self) -> _PublisherStats: ...
    def shutdown(self) -> None:
        """Unregisters (standalone) and undeclares; never raises; repeatable."""
    def __del__(self) -> None: ...
    def __enter__(self) -> Self: ...
    def __exit__(
        self, exc_type: type[BaseException] | None, exc_val: BaseException | None, exc_tb: TracebackType | None
    ) -> None: ...

class RateLimitedPublisher(Publisher):
    """A Publisher whose publish is paced by a RateLimiter of its own."""

    _burst: int
    def __init__(
        self,
        topic: str,
        rate: float,
        session: zenoh.Session | None = None,
        serializer: _Serializer | _UnsetType | None = ...,
        config: _ConfigArg = None,
        qos: _QoS | None = None,
        burst: int = 1,
    ) -> None: ...
    # Unlike Publisher.publish, it answers whether the message was sent on.
    def publish(self, message: Any, blocking: bool = True) -> bool:  # type: ignore[override]
        """Waits for the next deadline (or, not blocking, gives up when the rate is exceeded) and publishes."""
    def publish_nowait(self, message: Any) -> bool: ...
    def set_rate(self, rate: float) -> None: ...
    def get_rate(self) -> float: ...
    def get_rate_stats(self) -> _RateStats: ...
    def reset_rate_limiter(self) -> None: ...
