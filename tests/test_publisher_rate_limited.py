"""RateLimitedPublisher: pacing, non-blocking use, rate changes, and a refused
rate that leaves nothing behind."""

import gc
import time

import pytest
import zenoh

import tolvar
from tolvar.api.publisher import Publisher, RateLimitedPublisher
from tolvar.utils import RateLimiter

from conftest import loopback_config


@pytest.fixture
def session():
    s = zenoh.open(zenoh.Config.from_json5('{"mode": "peer", "scouting": {"multicast": {"enabled": false}}, '
                                            '"listen": {"endpoints": ["tcp/127.0.0.1:0"]}}'))
    yield s
    s.close()


def test_blocking_publishes_are_paced(session, logs):
    pub = RateLimitedPublisher("rate/t", 20.0, session=session, serializer=None)
    assert isinstance(pub, Publisher) and isinstance(pub._rate_limiter, RateLimiter)
    assert pub._burst == 1
    assert logs.messages("DEBUG")[-1] == "Created rate-limited publisher for 'rate/t' at 20.0 Hz"
    start = time.perf_counter()
    assert all(pub.publish(b"x") is True for _ in range(5))
    elapsed = time.perf_counter() - start
    assert 0.2 <= elapsed < 1.0  # the first waits one period, the rest one each
    assert pub.get_stats()["publish_count"] == 5
    assert pub.get_rate_stats()["target_rate"] == 20.0 and pub.get_rate_stats()["iterations"] == 5
    pub.shutdown()


@pytest.mark.parametrize("blocking", [False, 0, None, ""])
def test_non_blocking_publishes_are_dropped_above_the_rate(session, blocking):
    pub = RateLimitedPublisher("rate/nb", 5, session=session, serializer=None, burst=100)
    results = [pub.publish(b"x", blocking=blocking) for _ in range(10)]
    assert results[0] is True and results.count(True) == 1
    assert pub.get_stats()["publish_count"] == 1
    pub.publish_raw(b"never paced")
    assert pub.get_stats()["publish_count"] == 2
    pub.shutdown()


def test_publish_nowait_dispatches_to_the_subclass(session):
    calls = []

    class Recording(RateLimitedPublisher):
        def publish(self, message, blocking=True):
            calls.append((message, blocking))
            return "answer"

    pub = Recording("rate/sub", 10, session=session)
    assert pub.publish_nowait("m") == "answer"
    assert calls == [("m", False)]
    pub.shutdown()


def test_set_rate_get_rate_and_reset(session, logs):
    pub = RateLimitedPublisher("rate/set", 10.0, session=session)
    pub.publish_nowait(b"x")
    old = pub._rate_limiter
    pub.set_rate(10)
    assert pub._rate_limiter is not old and pub.get_rate() == 10 and type(pub.get_rate()) is int
    assert logs.messages("DEBUG")[-1] == "Updated rate for 'rate/set' to 10 Hz"
    assert pub.get_rate_stats()["iterations"] == 0
    with pytest.raises(ValueError, match="Rate must be positive, got 0"):
        pub.set_rate(0)
    assert pub.get_rate() == 10
    pub.reset_rate_limiter()
    assert pub.publish_nowait(b"y") is True
    pub.shutdown()


@pytest.mark.parametrize("rate", [0, -5.0])
def test_a_refused_rate_leaves_nothing_behind(rate, logs):
    manager = tolvar.get_session_manager()
    with pytest.raises(ValueError, match=f"Rate must be positive, got {rate}"):
        RateLimitedPublisher("rate/bad", rate, config=loopback_config())
    assert "rate/bad" not in manager._publishers
    assert manager._session is None  # not even a session reference was taken
    gc.collect()  # the half-made object is freed and shut down: nothing to report
    assert logs.messages("ERROR") == [] and logs.messages("INFO") == []
    assert logs.messages("WARNING") == []


def test_standalone_rate_limited_publisher_registers(logs):
    pub = RateLimitedPublisher("rate/alone", 100, config=loopback_config())
    assert tolvar.get_session_manager()._publishers["rate/alone"] is pub
    assert "Created standalone publisher for 'rate/alone'" in logs.messages("INFO")
    pub.shutdown()
    assert "rate/alone" not in tolvar.get_session_manager()._publishers
