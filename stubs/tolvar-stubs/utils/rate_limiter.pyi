import threading
from collections.abc import Callable
from typing import NotRequired, TypedDict

class _RateStats(TypedDict):
    actual_rate: float
    average_rate: float
    target_rate: float
    missed_deadlines: int
    iterations: int
    adaptive: bool
    avg_processing_ms: NotRequired[float]

class _ExecutorStats(_RateStats):
    running: bool
    exception: str | None

class RateLimiter:
    """Paces a loop at `rate_hz` on a fixed grid of deadlines: a coarse sleep, then a busy wait to the deadline.

    A call that comes late counts a missed deadline and does not wait; `try_acquire`
    takes the slot only when its deadline has come, without waiting.
    """

    target_rate_hz: float
    period_sec: float
    period_ns: int
    window_size: int
    adaptive: bool
    last_time_ns: int
    next_time_ns: int
    start_time_ns: int
    duration_buffer: list[float]
    missed_deadlines: int
    iterations: int
    _last_sleep_end_ns: int | None
    _avg_processing_ns: float
    _processing_samples: int
    _lock: threading.Lock
    def __init__(self, rate_hz: float, window_size: int = 50, adaptive: bool = False) -> None: ...
    def sleep(self) -> None:
        """Waits until the next deadline (not at all when it has passed) and records the iteration."""
    def done(self) -> None: ...
    def acquire(self, blocking: bool = True, timeout: float | None = None) -> bool: ...
    def try_acquire(self) -> bool: ...
    def release(self) -> None: ...
    def reset(self) -> None: ...
    def get_actual_rate(self) -> float:
        """The rate of recent iterations in hertz (interquartile mean of the window), 0.0 with fewer than 3."""
    def get_average_rate(self) -> float: ...
    def get_stats(self) -> _RateStats: ...
    def _update_processing_average(self, processing_time_ns: int, alpha: float = 0.15) -> None: ...
    def _high_precision_sleep(self, sleep_ns: int) -> None: ...

class AdaptiveRateLimiter(RateLimiter):
    """A RateLimiter always in adaptive mode: it shortens a wait by most of the measured processing time."""

    def __init__(self, rate_hz: float, window_size: int = 50) -> None: ...

class PeriodicExecutor:
    """Calls `func` at `rate_hz` on a daemon thread of its own until stopped or until `func` raises."""

    func: Callable[[], object]
    rate_hz: float
    _limiter: RateLimiter
    _thread: threading.Thread | None
    _running: bool
    _exception: Exception | None
    _lock: threading.Lock
    def __init__(self, func: Callable[[], object], rate_hz: float, adaptive: bool = False) -> None: ...
    def start(self) -> None: ...
    def stop(self, timeout: float | None = 5.0) -> None: ...
    def is_running(self) -> bool: ...
    def get_stats(self) -> _ExecutorStats: ...
    def _run(self) -> None: ...
