from tolvar.utils import rate_limiter as rate_limiter
from tolvar.utils.rate_limiter import (
    AdaptiveRateLimiter as AdaptiveRateLimiter,
    PeriodicExecutor as PeriodicExecutor,
    RateLimiter as RateLimiter,
)

__all__ = ["RateLimiter", "AdaptiveRateLimiter", "PeriodicExecutor"]
