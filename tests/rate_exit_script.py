"""Exits while daemon threads pace themselves at high rates and a periodic
executor runs: the process must end normally, without an abort."""

import threading

from tolvar.utils import PeriodicExecutor, RateLimiter


def pace(rate):
    limiter = RateLimiter(rate)
    while True:
        limiter.sleep()


for rate in (5000, 1000, 300, 100):
    threading.Thread(target=pace, args=(rate,), daemon=True).start()
PeriodicExecutor(lambda: None, 2000).start()
PeriodicExecutor(lambda: None, 10).start()

total = 0
for i in range(200_000):   # the main thread keeps the GIL busy until the end
    total += i
print("done")
