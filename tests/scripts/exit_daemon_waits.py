"""Exits while a daemon thread waits in a manager's lock, and the wait ends
during the interpreter's finalization. The process must end cleanly rather
than abort while the thread unwinds."""

import sys
import threading
import time

from tolvar.patterns.manager import PublisherManager

manager = PublisherManager(config=sys.argv[1])
lock = manager._lock
lock.acquire()
threading.Thread(target=manager.add, args=("exit/waits",), daemon=True).start()


class ReleasedAtFinalization:
    def __del__(self):
        lock.release()
        time.sleep(0.3)


cycle = [ReleasedAtFinalization()]
cycle.append(cycle)  # freed by the last collection, once finalization has begun
time.sleep(0.2)
print("exiting", flush=True)
