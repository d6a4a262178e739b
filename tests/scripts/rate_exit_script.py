"""Exits while daemon threads pace themselves at high rates and periodic
executors run, some of them in functions that let go of the GIL: the process
must end normally, without an abort."""

import os
import threading
import time

from tolvar.utils import PeriodicExecutor, RateLimiter


def pace(rate):
    limiter = RateLimiter(rate)
    while True:
        limiter.sleep()


for rate in (5000, 1000, 300, 100):
    threading.Thread(target=pace, args=(rate,), daemon=True).start()
for rate in (2000, 500, 10):
    PeriodicExecutor(lambda: None, rate).start()
    PeriodicExecutor(lambda: time.sleep(0.0005), rate).start()
    PeriodicExecutor(lambda: os.stat("/"), rate).start()

total = 0
for i in range(200_000):   # the main thread keeps the GIL busy until the end
    total += i
print("done")
