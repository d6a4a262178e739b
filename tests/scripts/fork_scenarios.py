"""Forks a process that uses tolvar and reports, one line each, what the
child's calls did and how the child ended.

    python fork_scenarios.py CASE PORT

inherited: endpoints made before os.fork(); the child calls each of them,
    makes new ones, then exits with status 7; the parent's endpoints go on.
multiprocessing: an inherited publisher used in a multiprocessing child
    ("fork" start method).
before_session: the fork comes before any session opened; the child opens
    its own and publishes to the parent.

Sessions listen, or connect, on 127.0.0.1:PORT only.
"""

import multiprocessing
import os
import signal
import sys
import threading
import time

import tolvar

CASE, PORT = sys.argv[1], int(sys.argv[2])
SCOUTING = {"multicast": {"enabled": False}, "gossip": {"enabled": False}}
LISTEN = tolvar.ZenohConfig(extra_config={"mode": "peer", "scouting": SCOUTING,
                                          "listen": {"endpoints": [f"tcp/127.0.0.1:{PORT}"]}})
CONNECT = tolvar.ZenohConfig(extra_config={"mode": "peer", "scouting": SCOUTING,
                                           "connect": {"endpoints": [f"tcp/127.0.0.1:{PORT}"]}})


def report(name, call):
    try:
        result = call()
    except RuntimeError as e:
        print(name, "raised", "os.fork()" in str(e) and "'spawn'" in str(e), flush=True)
    else:
        print(name, "returned", repr(result), flush=True)


def until(predicate, timeout=10.0):
    end = time.monotonic() + timeout
    while not predicate() and time.monotonic() < end:
        time.sleep(0.01)
    return predicate()


def child_status(pid, step=lambda: None):
    """The child's exit status, or "hung" (and the child killed) when it has
    not ended in 10 s; `step` runs while it waits."""
    end = time.monotonic() + 10
    while time.monotonic() < end:
        step()
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            return os.waitstatus_to_exitcode(status)
        time.sleep(0.02)
    os.kill(pid, signal.SIGKILL)
    os.waitpid(pid, 0)
    return "hung"


def inherited():
    got = []
    subscriber = tolvar.Subscriber("fork/topic", callback=got.append, config=LISTEN)
    publisher = tolvar.Publisher("fork/topic")
    service = tolvar.Service("fork/service", lambda request: request)
    client = tolvar.ServiceClient("fork/service", timeout=1.0)
    node = tolvar.Node("forked")
    node_publisher = node.create_publisher("fork/node")
    assert client.call(1) == 1
    publisher.publish("before")
    assert until(lambda: got == ["before"])
    # A thread of the parent is inside a publish as it forks: in the child
    # that publish never ends, and the child's shutdown must not wait for it.
    busy = tolvar.Publisher("fork/busy")
    threading.Thread(target=lambda: [busy.publish(b"x") for _ in iter(int, 1)], daemon=True).start()
    time.sleep(0.05)
    start = time.monotonic()
    pid = os.fork()
    if pid == 0:
        report("publish", lambda: publisher.publish("child"))
        report("publish_raw", lambda: publisher.publish_raw(b"child"))
        report("node publish", lambda: node_publisher.publish("child"))
        report("get_latest", subscriber.get_latest)
        report("wait_for_message", lambda: subscriber.wait_for_message(0.1))
        report("call", lambda: client.call(2))
        report("wait_for_service", lambda: client.wait_for_service(0.1))
        report("new publisher", lambda: tolvar.Publisher("fork/topic"))
        report("new node", lambda: tolvar.Node("child"))
        report("node factory", lambda: node.create_publisher("fork/other"))
        report("get_session", tolvar.get_session)
        report("one-call publish", lambda: tolvar.publish("fork/topic", "child"))
        report("get_stats", lambda: publisher.get_stats()["publish_count"])
        report("shutdown", publisher.shutdown)
        report("service shutdown", service.shutdown)
        report("busy shutdown", busy.shutdown)
        sys.exit(7)  # a full exit: clean-up, finalization, Zenoh's exit handler
    print("child status", child_status(pid), flush=True)
    print("child ended soon", time.monotonic() - start < 1.5, flush=True)
    publisher.publish("after")
    print("parent receives", until(lambda: got == ["before", "after"]), flush=True)
    print("parent calls", client.call(3), flush=True)


def publish_in_child(publisher, done):
    try:
        publisher.publish("child")
    except RuntimeError as e:
        done.put(("raised", "os.fork()" in str(e)))
    else:
        done.put(("returned", None))


def in_multiprocessing():
    got = []
    tolvar.Subscriber("fork/topic", callback=got.append, config=LISTEN)
    publisher = tolvar.Publisher("fork/topic")
    context = multiprocessing.get_context("fork")
    done = context.Queue()
    process = context.Process(target=publish_in_child, args=(publisher, done))
    process.start()
    print("child", *done.get(timeout=10), flush=True)
    process.join(10)
    if process.exitcode is None:
        process.kill()
        process.join()
        print("child status hung", flush=True)
    else:
        print("child status", process.exitcode, flush=True)


def before_session():
    pid = os.fork()
    if pid == 0:
        publisher = tolvar.Publisher("fork/topic", config=CONNECT)
        # Publishes until the parent answers that it has the message.
        answered = threading.Event()
        tolvar.Subscriber("fork/answer", callback=lambda message: answered.set())
        while not answered.is_set():
            publisher.publish("from the child")
            answered.wait(0.05)
        sys.exit(0)
    got = []
    tolvar.Subscriber("fork/topic", callback=got.append, config=LISTEN)
    answer = tolvar.Publisher("fork/answer")
    print("parent receives", until(lambda: "from the child" in got), flush=True)
    print("child status", child_status(pid, lambda: answer.publish("thanks")), flush=True)


if __name__ == "__main__":
    {"inherited": inherited, "multiprocessing": in_multiprocessing, "before_session": before_session}[CASE]()
