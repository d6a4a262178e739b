"""The package root and the patterns package: export lists, identities and
what importing does."""

import subprocess
import sys

import tolvar
import tolvar.api
import tolvar.core
import tolvar.core.constants
import tolvar.core.env_vars
import tolvar.patterns
import tolvar.patterns.manager
import tolvar.patterns.node
import tolvar.serialization
import tolvar.utils

ROOT_NAMES = [
    "ZenohConfig", "SessionManager", "get_session", "get_session_manager", "cleanup_session",
    "get_active_topics", "get_active_services", "env_vars", "UNSET", "Publisher", "Subscriber",
    "Service", "ServiceClient", "RateLimitedPublisher", "BufferedSubscriber", "publish",
    "subscribe", "call_service", "serve", "get_latest", "wait_for_message", "Node",
    "PublisherManager", "SubscriberManager", "ServiceManager", "CommunicationManager",
    "TopicConfig", "ServiceConfig", "serialize_auto", "deserialize_auto", "serialize_numpy",
    "deserialize_numpy", "serialize_image", "deserialize_image", "serialize_depth",
    "deserialize_depth", "serialize_protobuf", "deserialize_protobuf", "RateLimiter",
    "__version__",
]

PATTERNS_NAMES = ["Node", "PublisherManager", "SubscriberManager", "ServiceManager",
                  "CommunicationManager", "TopicConfig", "ServiceConfig"]

HOMES = {
    "ZenohConfig": tolvar.core, "SessionManager": tolvar.core, "get_session": tolvar.core,
    "get_session_manager": tolvar.core, "cleanup_session": tolvar.core,
    "get_active_topics": tolvar.core, "get_active_services": tolvar.core,
    "UNSET": tolvar.core.constants, "RateLimiter": tolvar.utils,
}


def home_of(name):
    if name in HOMES:
        return HOMES[name]
    for package in (tolvar.api, tolvar.patterns, tolvar.serialization):
        if name in package.__all__:
            return package
    raise AssertionError(f"{name} has no home")


def test_root_export_list():
    assert type(tolvar.__all__) is list
    assert tolvar.__all__ == ROOT_NAMES
    assert tolvar.__version__ == "0.1.0"
    assert tolvar.env_vars is tolvar.core.env_vars
    for name in ROOT_NAMES:
        if name not in ("env_vars", "__version__"):
            assert getattr(tolvar, name) is getattr(home_of(name), name), name


def test_star_import_binds_exactly_the_export_list():
    namespace = {}
    exec("from tolvar import *", namespace)
    del namespace["__builtins__"]
    assert sorted(namespace) == sorted(ROOT_NAMES)


def test_names_the_root_leaves_to_their_packages():
    for name in ("subscribe_once", "AdaptiveRateLimiter", "PeriodicExecutor", "SerializationType",
                 "serialize_json", "serialize_imu", "serialize_lidar_2d",
                 "serialize_protobuf_with_type"):
        assert name not in tolvar.__all__
    assert tolvar.serialize_protobuf is tolvar.serialization.serialize_protobuf
    assert tolvar.deserialize_protobuf is tolvar.serialization.deserialize_protobuf


def test_patterns_package():
    assert type(tolvar.patterns.__all__) is list
    assert tolvar.patterns.__all__ == PATTERNS_NAMES
    assert tolvar.patterns.__doc__.startswith("Higher-level communication patterns.")
    assert tolvar.patterns.Node is tolvar.patterns.node.Node
    for name in PATTERNS_NAMES[1:]:
        assert getattr(tolvar.patterns, name) is getattr(tolvar.patterns.manager, name)
    manager = tolvar.patterns.manager
    assert manager.__doc__ == ("Manager classes for handling multiple publishers, subscribers, "
                               "and services.")
    assert manager.Publisher is tolvar.api.Publisher
    assert manager.Subscriber is tolvar.api.Subscriber
    assert manager.Service is tolvar.api.Service
    assert manager.ServiceClient is tolvar.api.ServiceClient


def test_loading_opens_no_session():
    code = (
        "import sys, tolvar\n"
        "m = tolvar.get_session_manager()\n"
        "print(m._session is None, m._reference_count)\n"
        "import tolvar.patterns\n"
        "print(m._session is None, m._reference_count)\n"
        "print(sorted(k for k in sys.modules if k.startswith('tolvar.patterns')))\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout.splitlines() == [
        "True 0", "True 0",
        "['tolvar.patterns', 'tolvar.patterns.manager', 'tolvar.patterns.node']"]
