"""Managers with the real endpoints over the loopback session."""

import threading
import time

import pytest

import tolvar
from tolvar import (CommunicationManager, PublisherManager, ServiceManager, SubscriberManager,
                    TopicConfig)

from node_doubles import wait_until


def test_topics_in_bulk_messages_and_registration():
    got = []
    with PublisherManager() as pubs, SubscriberManager() as subs:
        subs.add_many(["sensor/temp", TopicConfig("sensor/humidity", enabled=False),
                       TopicConfig("sensor/pressure", callback=got.append, buffer_size=100), 42])
        pubs.add_many(["sensor/temp", TopicConfig("sensor/pressure",
                                                  qos={"reliability": "reliable"})])
        assert subs.get_topics() == pubs.get_topics() == ["sensor/temp", "sensor/pressure"]
        active = tolvar.get_active_topics()
        assert sorted(active["publishers"]) == sorted(active["subscribers"]) == [
            "sensor/pressure", "sensor/temp"]

        assert wait_until(lambda: (pubs.publish_all(0), subs.get_all_latest())[1] ==
                          {"sensor/temp": 0, "sensor/pressure": 0})
        assert got and got[0] == 0
        time.sleep(0.2)   # samples of the loop above still on their way
        waiter = threading.Timer(0.2, pubs.publish, ("sensor/temp", 21.5))
        waiter.start()
        assert subs.wait_for_message("sensor/temp", 3.0) == 21.5
        assert wait_until(lambda: (pubs.publish("sensor/pressure", 1),
                                   subs.get_stats()["sensor/pressure"]["buffer_size"])[1] >= 3)
        assert subs.get_stats()["sensor/temp"]["buffer_size"] == 1
        stats = subs.get_stats()["sensor/temp"]
        assert list(stats) == ["topic", "receive_count", "last_receive_time_ns", "buffer_size"]
        assert list(pubs.get_stats()["sensor/temp"]) == ["topic", "publish_count",
                                                         "last_publish_time_ns"]
        pubs.remove("sensor/temp")
        assert "sensor/temp" not in tolvar.get_active_topics()["publishers"]
    assert tolvar.get_active_topics() == {"publishers": [], "subscribers": []}


def test_a_callback_may_remove_its_own_subscriber():
    subs = SubscriberManager()
    done = threading.Event()

    def once(message):
        subs.remove("once")
        done.set()

    subs.add("once", once)
    pub = tolvar.Publisher("once")
    try:
        assert wait_until(lambda: (pub.publish(1), done.is_set())[1])
        assert subs.get_topics() == []
    finally:
        pub.shutdown()
        subs.shutdown()


def test_services_kept_and_one_off_clients():
    with ServiceManager() as services:
        services.add_service("compute", lambda req: {"sum": sum(req)})
        assert wait_until(lambda: services.call("compute", [1, 2, 3], 0.5) == {"sum": 6})
        services.add_client("compute", timeout=2.0)
        assert services.call("compute", [4]) == {"sum": 4}
        stats = services.get_stats()
        assert stats["services"]["compute"]["request_count"] >= 2
        assert stats["clients"]["compute"]["call_count"] == 1
        start = time.monotonic()
        assert services.call("nobody/serves/this", 1, 0.3) is None
        assert time.monotonic() - start < 3.0
    assert tolvar.get_active_services() == []


def test_communication_manager_end_to_end():
    with CommunicationManager() as comm:
        comm.add_service("echo", lambda req: req)
        comm.add_subscriber("chat", buffer_size=10)
        comm.add_publisher("chat", qos={"reliability": "reliable"})
        assert wait_until(lambda: comm.call_service("echo", "hi", 0.5) == "hi")
        assert wait_until(lambda: (comm.publish("chat", "hello"), comm.get_latest("chat"))[1] == "hello")
        stats = comm.get_stats()
        assert list(stats) == ["publishers", "subscribers", "services"]
        assert stats["publishers"]["chat"]["publish_count"] >= 1


@pytest.mark.parametrize("operation", ["remove", "shutdown"])
def test_removal_while_a_callback_calls_the_manager(operation):
    subs = SubscriberManager()
    in_callback = threading.Event()
    release = threading.Event()
    added = threading.Event()

    def slow(message):
        if in_callback.is_set():
            return
        in_callback.set()
        release.wait(5)
        subs.add("late")
        added.set()

    subs.add("busy", slow)
    pub = tolvar.Publisher("busy")
    try:
        assert wait_until(lambda: (pub.publish(1), in_callback.is_set())[1])
        threading.Timer(0.2, release.set).start()
        finished = threading.Event()
        worker = threading.Thread(target=lambda: (getattr(subs, operation)(
            *(["busy"] if operation == "remove" else [])), finished.set()))
        worker.start()
        worker.join(10)
        assert finished.is_set(), "the manager deadlocked with a callback in flight"
        assert added.wait(5)
    finally:
        release.set()
        added.wait(5)
        pub.shutdown()
        subs.shutdown()
