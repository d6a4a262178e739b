"""Ends the program while a daemon thread is inside tolvar, in user code that
sleeps briefly (a property, a finaliser, a codec, a lock, a buffer), reached
through one kind of binding. The process must exit with status 0.

    python exit_through_bindings.py KIND

KIND names the binding the thread goes through; the program ends once the
thread has been round its loop, on the shared session that
TOLVAR_ZENOH_CONFIG names.
"""

import random
import sys
import threading
import time

from loguru import logger

import tolvar
from tolvar import Publisher, Service, ServiceClient, SessionManager, Subscriber, ZenohConfig
from tolvar.serialization import serialize_pickle
from tolvar.serialization.image.utils import TurboJPEG

PAUSE = 0.002
started = threading.Event()


def nap():
    time.sleep(PAUSE)


def slow_attribute(stored_as):
    """A property whose getter takes a while; the value lives under `stored_as`."""
    def get(self):
        nap()
        return self.__dict__[stored_as]

    def set(self, value):
        self.__dict__[stored_as] = value
    return property(get, set)


class SleepyPublisher(Publisher):
    """A publisher whose session and topic take a while to read."""
    _session = slow_attribute("_real_session")
    topic = slow_attribute("_real_topic")


class SlowToFree:
    def __del__(self):
        nap()


class SlowToPickle:
    def __reduce__(self):
        nap()
        return (int, (1,))


class SlowConfig(ZenohConfig):
    def __init__(self, *args, **kwargs):
        nap()
        super().__init__(*args, **kwargs)


class SlowLock:
    def acquire(self, blocking=True, timeout=-1):
        nap()
        return True

    def release(self):
        pass


class SlowBuffer:
    def __init__(self, data):
        self.data = data

    def __buffer__(self, flags):
        nap()
        return memoryview(self.data)


def field_property():
    pub = SleepyPublisher("exit/bindings")
    return lambda: pub.session


def method():
    pub = SleepyPublisher("exit/bindings")
    return pub.get_stats


def core_property():
    pub = Publisher("exit/bindings")

    def body():
        pub.serializer = SlowToFree()  # frees the one before
    return body


def module_function():
    return lambda: serialize_pickle(SlowToPickle())


def class_method():
    return SlowConfig.default_peer


def static_method():
    def body():
        SessionManager._instance = None
        SessionManager._lock = SlowLock()
        SessionManager.__new__(SessionManager)
    return body


def native_class_method():
    import numpy as np
    from tolvar.serialization.image.utils import encode_jpeg
    codec = TurboJPEG()
    jpeg = SlowBuffer(encode_jpeg(np.zeros((16, 16, 3), np.uint8), 90))
    return lambda: codec.decode(jpeg)


def function_object():
    Service("exit/async", lambda request: request)
    client = ServiceClient("exit/async", timeout=2.0)
    answered = threading.Semaphore(0)

    def callback(response):
        nap()
        answered.release()

    def body():
        client.call_async(1, callback)
        answered.acquire(timeout=2.0)
    return body


def c_method():
    def serializer(message):
        nap()
        return b"x"
    pub = Publisher("exit/bindings", serializer=serializer)
    return lambda: pub.publish(1)


def zenoh_callbacks():
    def slow_echo(request):
        nap()
        return request

    Subscriber("exit/echo", lambda message: nap())
    Service("exit/echo", slow_echo)
    pub = Publisher("exit/echo")
    client = ServiceClient("exit/echo", timeout=2.0)
    return lambda: (pub.publish(1), client.call(1))


KINDS = {f.__name__: f for f in (field_property, method, core_property, module_function, class_method,
                                 static_method, native_class_method, function_object, c_method,
                                 zenoh_callbacks)}


def run(body):
    body()
    started.set()
    while True:
        try:
            body()
        except Exception:
            pass


if __name__ == "__main__":
    logger.remove()
    body = KINDS[sys.argv[1]]()
    threading.Thread(target=run, args=(body,), daemon=True).start()
    if not started.wait(30):
        sys.exit("the thread never went round its loop")
    time.sleep(random.uniform(0.0, 0.05))
    print("exiting", flush=True)
