"""Helpers of the node and manager tests: stand-ins for the endpoint classes
(endpoints which fail, block or record on demand; `install` puts them where the
node factories and the managers look their classes up) and `wait_until`."""

import threading
import time

import tolvar.api.publisher
import tolvar.api.service
import tolvar.api.subscriber
import tolvar.patterns.manager

KINDS = {
    "Publisher": tolvar.api.publisher,
    "RateLimitedPublisher": tolvar.api.publisher,
    "Subscriber": tolvar.api.subscriber,
    "Service": tolvar.api.service,
    "ServiceClient": tolvar.api.service,
}


class Recorder:
    def __init__(self):
        self.created = []      # every endpoint, in creation order
        self.events = []       # ("shutdown", kind, name) and the like
        self.fail_create = set()   # names whose construction raises
        self.fail_shutdown = {}    # name -> exception to raise at shutdown
        self.shutdown_delay = 0.0
        self.active_shutdowns = {}      # name -> shutdowns of it running now
        self.max_active_shutdowns = 0   # of one endpoint at once
        self._lock = threading.Lock()


def make_kind(kind, recorder):
    class Fake:
        def __init__(self, *args, **kwargs):
            self.kind = kind
            self.args = args
            self.kwargs = kwargs
            self.name = args[0] if args else kwargs.get("topic", kwargs.get("service_name"))
            self.topic = self.name
            self.shutdown_calls = 0
            self.published = []
            self.latest = None
            self.replies = {}
            if self.name in recorder.fail_create:
                raise RuntimeError(f"cannot declare {self.name}")
            recorder.created.append(self)

        def shutdown(self):
            with recorder._lock:
                active = recorder.active_shutdowns.get(self.name, 0) + 1
                recorder.active_shutdowns[self.name] = active
                recorder.max_active_shutdowns = max(recorder.max_active_shutdowns, active)
            try:
                if recorder.shutdown_delay:
                    time.sleep(recorder.shutdown_delay)
                self.shutdown_calls += 1
                recorder.events.append(("shutdown", kind, self.name))
                if self.name in recorder.fail_shutdown:
                    raise recorder.fail_shutdown[self.name]
            finally:
                with recorder._lock:
                    recorder.active_shutdowns[self.name] -= 1

        def publish(self, message):
            if isinstance(message, Exception):
                raise message
            self.published.append(message)

        def get_stats(self):
            return {"name": self.name, "count": len(self.published)}

        def get_latest(self):
            return self.latest

        def wait_for_message(self, timeout=5.0):
            recorder.events.append(("wait", self.name, timeout))
            return self.latest

        def call(self, request=None, timeout=None):
            recorder.events.append(("call", self.name, request, timeout))
            return self.replies.get(request) if isinstance(request, str) else None

    Fake.__name__ = Fake.__qualname__ = "Fake" + kind
    return Fake


def install(monkeypatch):
    """Replaces the endpoint classes in their modules and in the manager module."""
    recorder = Recorder()
    recorder.classes = {}
    for kind, module in KINDS.items():
        cls = make_kind(kind, recorder)
        recorder.classes[kind] = cls
        monkeypatch.setattr(module, kind, cls, raising=False)
        monkeypatch.setattr(tolvar.patterns.manager, kind, cls, raising=False)
    return recorder


def wait_until(predicate, timeout=5.0):
    """Polls `predicate` until it is true or `timeout` seconds have passed."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.01)
    return predicate()
