"""A signal that arrives while the main thread declares endpoints.

Endpoints with a callback made on a thread that is not a daemon are declared
by tolvar's declaring thread, and the main thread waits for it. A signal's
handler must still run in the main thread's own frame and raise there: once
it ran while the declaring thread's Thread object was freed, inside
threading's weak-set callback, where its KeyboardInterrupt was only printed
as "Exception ignored", and the program ran on and exited 0. Whole programs
(tests/scripts/declare_signals.py) take SIGINT, or SIGTERM whose handler
calls sys.exit(5), at moments spread over their loop of declarations; each
must end with its own status.

A declaration that the signal interrupts leaves nothing behind: no registry
entry, no callback for what is sent later, no callback thread once the
endpoints made are shut down; nor does an endpoint, node member or manager
member whose making is interrupted once it is declared.
"""

import _thread
import os
import random
import signal
import threading
import time
from concurrent.futures import ThreadPoolExecutor

import pytest
from loguru import logger

import tolvar
from declare_signals import KINDS, SIGNALS, run_program, write_program  # tests/scripts

PARALLEL = min(8, os.cpu_count() or 1)
DELAYS = [0.005, 0.015, 0.025, 0.04]  # seconds into a loop of 150 declarations


def test_signal_while_declaring_ends_the_program(tmp_path, loopback_environment):
    path = write_program(tmp_path)
    jobs = [(kind, sig, delay) for kind in KINDS for sig in SIGNALS for delay in DELAYS]
    with ThreadPoolExecutor(PARALLEL) as pool:
        results = list(pool.map(lambda job: run_program(path, loopback_environment, *job), jobs))
    bad = [(job, r["status"], r["stderr"][-800:]) for job, r in zip(jobs, results) if not r["ok"]]
    assert not bad, f"{len(bad)} of {len(jobs)} runs failed; first: {bad[0]}"
    # Most signals must have come while the loop ran, or this tested little.
    assert sum(r["in_loop"] for r in results) >= len(jobs) // 2


def callback_threads():
    return sum("pyo3-closure" in thread.name for thread in threading.enumerate())


def wait_for(condition, seconds=10.0):
    deadline = time.monotonic() + seconds
    while not condition() and time.monotonic() < deadline:
        time.sleep(0.01)
    return condition()


def interrupt_declaring(declare, names, callbacks):
    """map(declare, names, callbacks) on this (the main) thread while SIGINT
    comes at a random moment; the endpoints made before it came, and whether
    it came during the loop. list.extend stores each endpoint as it comes
    back, with no instruction between in which the interpreter would run the
    handler and drop the endpoint just returned."""
    made = []
    timer = threading.Timer(random.uniform(0.005, 0.04), os.kill, (os.getpid(), signal.SIGINT))
    in_loop = False
    try:
        timer.start()
        made.extend(map(declare, names, callbacks))
        timer.join()
        time.sleep(1.0)  # a signal after the loop lands here
    except KeyboardInterrupt:
        in_loop = len(made) < len(names)
    timer.join()
    return made, in_loop


def delivered(topic, received, index):
    """Publishes on `topic` until endpoint `index` has received a message (10 s
    at most); whether it has."""
    publisher = tolvar.Publisher(topic)
    try:
        return wait_for(lambda: index in received or publisher.publish("m"))
    finally:
        publisher.shutdown()


@pytest.fixture
def quiet():
    """tolvar's records off: the signal should mostly come while a
    declaration is awaited, not while a sink writes its record."""
    logger.disable("tolvar")
    yield
    logger.enable("tolvar")


@pytest.mark.parametrize("kind", ["Subscriber", "Service", "Node"])
def test_interrupted_declaration_leaves_nothing_behind(kind, quiet):
    count = 150
    topics = [f"halfway/{i}" for i in range(count)]
    received = []
    if kind == "Service":
        callbacks = [lambda request, i=i: received.append(i) or "answer" for i in range(count)]
    else:
        callbacks = [lambda message, i=i: received.append(i) for i in range(count)]

    threads = callback_threads()  # those of endpoints other tests left
    tolvar.Subscriber("halfway/warm", lambda message: None).shutdown()  # starts the declaring thread
    assert wait_for(lambda: callback_threads() <= threads)

    interrupted = 0
    for _ in range(5):
        node = tolvar.Node("halfway", namespace="halfway") if kind == "Node" else None
        if node:
            declare, names = node.create_subscriber, [str(i) for i in range(count)]
        else:
            declare, names = getattr(tolvar, kind), topics
        made, in_loop = interrupt_declaring(declare, names, callbacks)
        interrupted += in_loop
        cut = len(made)  # the endpoint whose declaration the signal interrupted
        try:
            # Registered are the endpoints made, and no other.
            declared = topics[:cut]
            if kind == "Service":
                assert sorted(tolvar.get_active_services()) == sorted(declared)
            else:
                assert sorted(tolvar.get_active_topics()["subscribers"]) == sorted(declared)
            if node:
                assert sorted(node.subscribers) == sorted(declared)
            # Nothing sent now reaches the interrupted one.
            received.clear()
            if kind == "Service":
                assert tolvar.ServiceClient(f"halfway/{cut}", timeout=0.3).call("request") is None
                if cut:
                    assert tolvar.ServiceClient("halfway/0", timeout=10.0).call("request") == "answer"
            else:
                if cut:
                    assert delivered("halfway/0", received, 0)
                publisher = tolvar.Publisher(f"halfway/{cut}")
                for _ in range(20):
                    publisher.publish("m")
                    time.sleep(0.01)
                publisher.shutdown()
            assert cut not in received
        finally:
            if node:
                node.shutdown()
            for endpoint in made:
                endpoint.shutdown()
        # Every callback thread ends, the interrupted declaration's too.
        assert wait_for(lambda: callback_threads() <= threads), (callback_threads(), threads)
    assert interrupted, "no signal came while the loop ran"


# Each way of making an endpoint, and the last log record written once it is
# declared (its logger's name, its text): a KeyboardInterrupt raised by a sink
# there, as a signal's handler raises it in whatever code runs, ends the call
# with nothing left behind.
SESSION, NODE, MANAGER = "tolvar.core.session", "tolvar.patterns.node", "tolvar.patterns.manager"
AFTER_DECLARING = {
    "Subscriber": (lambda: tolvar.Subscriber("undo/x", lambda m: None), SESSION, "Registered subscriber for 'undo/x'"),
    "Service": (lambda: tolvar.Service("undo/x", lambda r: r), SESSION, "Registered service 'undo/x'"),
    "Publisher": (lambda: tolvar.Publisher("undo/x"), SESSION, "Registered publisher for 'undo/x'"),
    "Node member": (lambda: tolvar.Node("n", namespace="undo").create_subscriber("x", lambda m: None), NODE,
                    "Created subscriber for topic 'undo/x'"),
    "manager member": (lambda: tolvar.SubscriberManager().add("undo/x", callback=lambda m: None), MANAGER,
                       "Added subscriber for 'undo/x'"),
}


@pytest.mark.parametrize("kind", AFTER_DECLARING)
def test_interrupt_after_declaring_undoes_the_declaration(kind):
    make, name, text = AFTER_DECLARING[kind]
    threads = callback_threads()

    def sink(message):
        if (message.record["name"], message.record["message"]) == (name, text):
            raise KeyboardInterrupt

    handler = logger.add(sink, level="DEBUG")
    try:
        with pytest.raises(KeyboardInterrupt):
            make()
    finally:
        logger.remove(handler)
    active = tolvar.get_active_topics()
    assert "undo/x" not in active["subscribers"] + active["publishers"] + tolvar.get_active_services()
    assert wait_for(lambda: callback_threads() <= threads), (callback_threads(), threads)


def test_signal_while_an_error_is_put_into_words_goes_on():
    # str() runs pending signal handlers first. The text of an error that a
    # shutdown or a publish logs was once made in a way that dropped whatever
    # str() raised, the handler's KeyboardInterrupt too: the program never saw
    # its Ctrl-C.
    class Failure(Exception):
        def __str__(self):
            _thread.interrupt_main()
            return "failure"

    def serializer(message):
        raise Failure

    publisher = tolvar.Publisher("undo/text", serializer=serializer)
    try:
        with pytest.raises(KeyboardInterrupt):
            publisher.publish(1)
    finally:
        publisher.shutdown()
