"""Whole user programs that end with endpoints, threads or log sinks still
live, each as its source text: the simplest programs users write
(`from tolvar import X`, the endpoint left alive), and the ones that forward
their log over tolvar or publish from other threads while the program ends.
Each must end with its own exit status, without a signal, soon.

`PROGRAMS` holds the programs; those named in `RAW_TOO` also run on
zenoh-python alone, for comparison (bench/exit_programs.py): the same text
after a prelude that defines the few endpoint names they use over
zenoh-python, and closing the session at the end (zenoh-python's callback
threads are not daemons and would keep the process alive). A program reads
its Zenoh settings from the file TOLVAR_ZENOH_CONFIG names. A program whose
name starts with "sigint_" prints "ready" and waits for Ctrl-C.

`write_programs(folder)` writes them as files, `run_program(folder, name)`
runs one to its end.
"""

import os
import signal
import subprocess
import sys
import textwrap
import time

# The endpoint names of the programs, on zenoh-python alone.
_RAW_PRELUDE = """\
import json, os, zenoh
session = zenoh.open(zenoh.Config.from_json5(open(os.environ["TOLVAR_ZENOH_CONFIG"]).read()))


class Publisher:
    def __init__(self, topic):
        self._publisher = session.declare_publisher(topic)

    def publish(self, message):
        self._publisher.put(message if isinstance(message, bytes) else str(message))


def Subscriber(topic, callback):
    return session.declare_subscriber(topic, lambda sample: callback(sample.payload.to_bytes()))


def Service(name, handler):
    return session.declare_queryable(name, lambda query: query.reply(name, b""))


class ServiceClient:
    def __init__(self, name, timeout=5.0):
        self.name, self.timeout = name, timeout

    def call(self, request):
        for reply in session.get(self.name, payload=b"request", timeout=self.timeout):
            return reply
"""

# Printed where main ends, for the time the exit takes.
MAIN_ENDS = "print('main ends', flush=True)\n"


def _source(text):
    return textwrap.dedent(text).lstrip("\n")


# The minimal program of every endpoint kind, left alive at exit.
MINIMAL = {
    "Publisher": 'p = Publisher("exitprog/p")',
    "RateLimitedPublisher": 'p = RateLimitedPublisher("exitprog/p", rate=100)',
    "Subscriber": 'sub = Subscriber("exitprog/s", lambda m: None)',
    "BufferedSubscriber": 'sub = BufferedSubscriber("exitprog/s")',
    "Service": 'srv = Service("exitprog/v", lambda r: r)',
    "ServiceClient": 'client = ServiceClient("exitprog/v")',
    "Node": 'node = Node("exitprog")\nnode.create_subscriber("s", lambda m: None)',
    "PublisherManager": 'pm = PublisherManager()\npm.add("exitprog/p")',
    "SubscriberManager": 'sm = SubscriberManager()\nsm.add("exitprog/s", callback=lambda m: None)',
    "ServiceManager": 'vm = ServiceManager()\nvm.add_service("exitprog/v", lambda r: r)',
    "CommunicationManager": ('comm = CommunicationManager()\ncomm.add_subscriber("exitprog/s")\n'
                             'comm.add_publisher("exitprog/s")\ncomm.publish("exitprog/s", 1)'),
}

PROGRAMS = {f"minimal_{kind}": f"from tolvar import {kind}\n{body}\n" for kind, body in MINIMAL.items()}

PROGRAMS.update({
    # A component owning a publisher and a subscriber with a bound-method
    # callback, shut down before the program ends.
    "component": _source("""
        from tolvar import Publisher, Subscriber

        class Relay:
            def __init__(self):
                self.pub = Publisher("exitprog/out")
                self.sub = Subscriber("exitprog/in", self.on_message)

            def on_message(self, message):
                self.pub.publish(message)

        relay = Relay()
        relay.pub.shutdown()
        relay.sub.shutdown()
        """),
    # A shut-down subscriber in a module global beside a module-level function.
    "global_after_shutdown": _source("""
        from tolvar import Subscriber

        def handle(message):
            pass

        sub = Subscriber("exitprog/s", handle)
        sub.shutdown()
        """),
    # A program run by runpy, leaving a subscriber, a publisher and a service.
    "runpy": _source("""
        import os, runpy, sys, tempfile
        body = (
            "from tolvar import Publisher, Service, Subscriber\\n"
            "sub = Subscriber('exitprog/s', lambda m: None)\\n"
            "pub = Publisher('exitprog/s')\\n"
            "srv = Service('exitprog/v', lambda r: r)\\n"
            "pub.publish(1)\\n")
        path = os.path.join(tempfile.mkdtemp(), "robot_program.py")
        with open(path, "w") as f:
            f.write(body)
        runpy.run_path(path, run_name="__main__")
        """),
    # The log forwarded on a topic by a loguru sink with enqueue=True.
    "log_sink_enqueue": _source("""
        from loguru import logger
        from tolvar import Publisher

        pub = Publisher("exitprog/log")
        logger.add(lambda message: pub.publish(str(message)), enqueue=True)
        logger.info("started")
        """),
    # A plain loguru sink that publishes while daemon threads log.
    "log_sink_threads": _source("""
        import threading, time
        from loguru import logger
        from tolvar import Publisher

        pub = Publisher("exitprog/log")
        logger.add(lambda message: pub.publish(str(message)))

        def chatter(n):
            while True:
                logger.info("thread {} says hello", n)

        for n in range(3):
            threading.Thread(target=chatter, args=(n,), daemon=True).start()
        time.sleep(0.3)
        """),
    # A logging.Handler whose emit publishes, fed by daemon threads.
    "logging_handler": _source("""
        import logging, threading, time
        from tolvar import Publisher

        pub = Publisher("exitprog/log")

        class Forward(logging.Handler):
            def emit(self, record):
                pub.publish(self.format(record))

        log = logging.getLogger("robot")
        log.addHandler(Forward())
        log.setLevel(logging.INFO)

        def chatter(n):
            while True:
                log.info("thread %d says hello", n)

        for n in range(3):
            threading.Thread(target=chatter, args=(n,), daemon=True).start()
        time.sleep(0.3)
        log.info("main ends")
        """),
    # A callback that publishes while it holds logging's module lock, as a
    # handler's own code does, with a handler configured.
    "publish_under_logging_lock": _source("""
        import logging, threading, time
        from tolvar import Publisher, Subscriber

        logging.basicConfig(level=logging.INFO)
        pub = Publisher("exitprog/echo")

        def on_message(message):
            with logging._lock:
                pub.publish(message)

        sub = Subscriber("exitprog/in", on_message)
        feeder = Publisher("exitprog/in")

        def feed():
            while True:
                feeder.publish(1)

        threading.Thread(target=feed, daemon=True).start()
        time.sleep(0.3)
        """),
    # A queue whose _put publishes, drained by an exit hook, fed by a thread.
    "queue_drained_at_exit": _source("""
        import atexit, queue, threading, time
        from tolvar import Publisher

        pub = Publisher("exitprog/q")

        class Forwarding(queue.Queue):
            def _put(self, item):
                pub.publish(item)
                super()._put(item)

        q = Forwarding()

        def drain():
            q.put("last")
            try:
                while True:
                    q.get_nowait()
            except queue.Empty:
                pass

        atexit.register(drain)

        def produce():
            while True:
                q.put("item")
                if q.qsize() > 100:
                    with q.mutex:
                        q.queue.clear()

        threading.Thread(target=produce, daemon=True).start()
        time.sleep(0.3)
        """),
    # Publishing threads beside slow subscribers in the same process.
    "publishers_beside_slow_subscribers": _source("""
        import threading, time
        from tolvar import Publisher, Subscriber

        subs = [Subscriber("exitprog/busy", lambda m: time.sleep(0.02)) for _ in range(2)]
        pub = Publisher("exitprog/busy")

        def flood():
            while True:
                pub.publish("x" * 64)

        for _ in range(4):
            threading.Thread(target=flood, daemon=True).start()
        time.sleep(1.0)
        """),
    # Handlers and callbacks that never return: finalization ends their
    # threads inside them, unwinding them to where tolvar called them.
    "handlers_outlasting_the_exit": _source("""
        import threading, time
        from tolvar import Publisher, Service, ServiceClient, Subscriber

        def busy(request):
            while True:
                pass

        services = [Service(f"exitprog/busy{n}", busy) for n in range(4)]
        subs = [Subscriber(f"exitprog/busy{n}", busy) for n in range(2)]
        for n in range(2):
            Publisher(f"exitprog/busy{n}").publish(1)
        for n in range(4):
            client = ServiceClient(f"exitprog/busy{n}", timeout=30.0)
            threading.Thread(target=client.call, args=(1,), daemon=True).start()
        time.sleep(0.3)
        """),
    # Ctrl-C to a client with two subscribers.
    "sigint_client_two_subscribers": _source("""
        import time
        from tolvar import ServiceClient, Subscriber

        subs = [Subscriber(f"exitprog/s{n}", lambda m: None) for n in range(2)]
        client = ServiceClient("exitprog/v", timeout=0.05)
        print("ready", flush=True)
        while True:
            client.call({"x": 1})
        """),
})

# The same as log_sink_threads, with a filter that keeps tolvar's own records out.
PROGRAMS["log_sink_threads_filtered"] = PROGRAMS["log_sink_threads"].replace(
    "logger.add(lambda message: pub.publish(str(message)))",
    'logger.add(lambda message: pub.publish(str(message)),\n'
    '           filter=lambda record: not record["name"].startswith("tolvar"))')

RAW_TOO = ["minimal_Publisher", "minimal_Subscriber", "minimal_Service", "log_sink_enqueue", "log_sink_threads",
           "logging_handler", "publishers_beside_slow_subscribers", "sigint_client_two_subscribers"]


def program_text(name, raw=False):
    """The program `name`, with the line that marks the end of main; on
    zenoh-python when `raw`."""
    body = PROGRAMS[name] + ("" if name.startswith("sigint_") else MAIN_ENDS)
    if not raw:
        return body
    lines = [line for line in body.splitlines() if not line.startswith("from tolvar import")]
    return (_RAW_PRELUDE + "\ntry:\n" + textwrap.indent("\n".join(lines), "    ") +
            "\nfinally:\n    session.close()\n")


def write_programs(folder):
    """Writes every program as NAME.py, and the zenoh-python ones as
    raw_NAME.py, into `folder`."""
    for name in PROGRAMS:
        (folder / f"{name}.py").write_text(program_text(name))
    for name in RAW_TOO:
        (folder / f"raw_{name}.py").write_text(program_text(name, raw=True))


def run_program(folder, name, config, cap=30.0):
    """Runs NAME.py of `folder` (raw_NAME.py for zenoh-python) to its end with
    the Zenoh settings file `config`: (exit status, or "hung" when it outlived
    `cap` seconds after the end of main, or Ctrl-C; those seconds; stderr)."""
    env = dict(os.environ, TOLVAR_ZENOH_CONFIG=str(config), OPENBLAS_NUM_THREADS="1", LOGURU_LEVEL="WARNING")
    sigint = name.removeprefix("raw_").startswith("sigint_")
    proc = subprocess.Popen([sys.executable, str(folder / f"{name}.py")], env=env, cwd=folder,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        line = proc.stdout.readline().strip()
        start = time.monotonic()
        if sigint and line == "ready":
            time.sleep(0.2)
            start = time.monotonic()
            proc.send_signal(signal.SIGINT)
        try:
            _, stderr = proc.communicate(timeout=cap)
        except subprocess.TimeoutExpired:
            proc.kill()
            _, stderr = proc.communicate()
            return "hung", cap, stderr
        return proc.returncode, time.monotonic() - start, stderr
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()


def expected_status(name):
    """The status a program ends with: its own, or the signal for Ctrl-C."""
    return -signal.SIGINT if name.removeprefix("raw_").startswith("sigint_") else 0
