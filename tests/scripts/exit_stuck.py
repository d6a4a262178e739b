"""A program that ends while threads are stuck where tolvar cannot reach them:
in a subscriber callback or a service handler that blocks or sleeps, in a
publish held back by congestion, or publishing in a loop. It ends with the
exit status given, once every stuck thread is under way.

    python exit_stuck.py CASE [STATUS] [--raw] [--sigint]

STATUS is the exit status the program asks for (default 0). With --raw the
same program runs on zenoh-python alone, for comparison. With --sigint the
main thread waits for Ctrl-C instead of ending by itself. The program prints
"stuck" once the threads are stuck (and "peer PID" first for a peer process
the caller must kill). The Zenoh settings are the JSON in EXIT_SETTINGS.
"""

import json
import os
import queue
import signal
import subprocess
import sys
import threading
import time

ARGS = [a for a in sys.argv[1:] if not a.startswith("--")]
RAW = "--raw" in sys.argv
CASE = ARGS[0]
STATUS = int(ARGS[1]) if len(ARGS) > 1 else 0
SETTINGS = json.loads(os.environ["EXIT_SETTINGS"])
TOPIC = "exit/stuck"
entered = threading.Semaphore(0)

if RAW:
    import zenoh

    session = zenoh.open(zenoh.Config.from_json5(json.dumps(SETTINGS)))

    def subscriber(callback):
        return session.declare_subscriber(TOPIC, lambda sample: callback(sample.payload.to_bytes()))

    def publisher(**qos):
        options = {}
        if qos.get("congestion_control") == "block":
            options["congestion_control"] = zenoh.CongestionControl.BLOCK
        if qos.get("reliability") == "reliable":
            options["reliability"] = zenoh.Reliability.RELIABLE
        return session.declare_publisher(TOPIC, **options).put

    def service(handler):
        return session.declare_queryable(TOPIC, lambda query: query.reply(TOPIC, handler(query.payload)))

    def call(timeout):
        for reply in session.get(TOPIC, payload=b"request", timeout=timeout):
            return reply
else:
    import tolvar
    from loguru import logger

    # Warnings and errors, as a robot program would show them.
    logger.remove()
    logger.add(sys.stderr, level="WARNING")
    config = tolvar.ZenohConfig(extra_config=SETTINGS)

    def subscriber(callback):
        return tolvar.Subscriber(TOPIC, callback=callback, config=config, deserializer=None)

    def publisher(**qos):
        return tolvar.Publisher(TOPIC, config=config, qos=qos).publish

    def service(handler):
        return tolvar.Service(TOPIC, handler, config=config)

    def call(timeout):
        return tolvar.ServiceClient(TOPIC, timeout=timeout, config=config).call(b"request")


def daemon(target, *args):
    threading.Thread(target=target, args=args, daemon=True).start()


def publish_until_entered(put, message=b"x"):
    """Publishes until a callback has entered, or for 10 s."""
    for _ in range(1000):
        put(message)
        if entered.acquire(timeout=0.01):
            return
    sys.exit("no callback came")


def blocked_callback():
    """A callback blocked for good: a full queue that nobody drains."""
    full = queue.Queue(maxsize=1)

    def callback(message):
        entered.release()
        full.put(message)

    keep.append(subscriber(callback))
    publish_until_entered(publisher())   # the first message fills the queue
    publish_until_entered(publisher())   # the second blocks


def sleeping_callback(seconds):
    def callback(message):
        entered.release()
        time.sleep(seconds)

    keep.append(subscriber(callback))
    publish_until_entered(publisher())


def running_handler():
    """A handler still running, called from a daemon thread."""
    def handler(request):
        entered.release()
        time.sleep(10)
        return b"done"

    keep.append(service(handler))
    daemon(call, 30.0)
    if not entered.acquire(timeout=10):
        sys.exit("no query came")


def congested_publish():
    """A daemon thread in a publish that congestion holds back: its only
    subscriber is a peer process that is stopped."""
    put = publisher(congestion_control="block", reliability="reliable")  # the session listens now
    peer = subprocess.Popen([sys.executable, __file__, "_peer"], stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL, text=True,
                            env=dict(os.environ, EXIT_SETTINGS=json.dumps(peer_settings())))
    print("peer", peer.pid, flush=True)
    if peer.stdout.readline().strip() != "ready":
        sys.exit("the peer never came")
    time.sleep(0.5)  # the peer's subscription reaches this session
    os.kill(peer.pid, signal.SIGSTOP)
    last = [time.monotonic()]
    payload = os.urandom(1 << 20)

    def flood():
        while True:
            try:
                put(payload)
            except Exception:
                pass
            last[0] = time.monotonic()

    daemon(flood)
    while time.monotonic() - last[0] < 1.0:  # until a put has been held back for a second
        time.sleep(0.1)


def peer_settings():
    settings = dict(SETTINGS, connect={"endpoints": SETTINGS["listen"]["endpoints"]})
    settings["listen"] = {"endpoints": ["tcp/127.0.0.1:0"]}
    return settings


def peer():
    import zenoh

    with zenoh.open(zenoh.Config.from_json5(os.environ["EXIT_SETTINGS"])) as peer_session:
        peer_session.declare_subscriber(TOPIC, lambda sample: None)
        time.sleep(0.5)
        print("ready", flush=True)
        time.sleep(600)


def publishing_daemons():
    """Daemon threads that publish without pause, and a subscriber."""
    keep.append(subscriber(lambda message: None))
    for _ in range(4):
        put = publisher()

        def loop(put=put):
            while True:
                try:
                    put(b"message")
                except Exception:
                    pass

        daemon(loop)
    time.sleep(0.2)


keep = []
CASES = {"blocked_callback": blocked_callback, "sleeping_callback_3": lambda: sleeping_callback(3),
         "sleeping_callback_10": lambda: sleeping_callback(10), "running_handler": running_handler,
         "congested_publish": congested_publish, "publishing_daemons": publishing_daemons}

if __name__ == "__main__":
    if CASE == "_peer":
        peer()
        sys.exit(0)
    CASES[CASE]()
    print("stuck", flush=True)
    if "--sigint" in sys.argv:
        while True:
            time.sleep(1)
    sys.exit(STATUS)
