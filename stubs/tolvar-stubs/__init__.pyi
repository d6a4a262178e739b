from tolvar import api as api
from tolvar import core as core
from tolvar import patterns as patterns
from tolvar import serialization as serialization
from tolvar import utils as utils
from tolvar.api import (
    BufferedSubscriber as BufferedSubscriber,
    Publisher as Publisher,
    RateLimitedPublisher as RateLimitedPublisher,
    Service as Service,
    ServiceClient as ServiceClient,
    Subscriber as Subscriber,
    call_service as call_service,
    get_latest as get_latest,
    publish as publish,
    serve as serve,
    subscribe as subscribe,
    wait_for_message as wait_for_message,
)
from tolvar.core import (
    SessionManager as SessionManager,
    ZenohConfig as ZenohConfig,
    cleanup_session as cleanup_session,
    get_active_services as get_active_services,
    get_active_topics as get_active_topics,
    get_session as get_session,
    get_session_manager as get_session_manager,
)
from tolvar.core import env_vars as env_vars
from tolvar.core.constants import UNSET as UNSET
from tolvar.patterns import (
    CommunicationManager as CommunicationManager,
    Node as Node,
    PublisherManager as PublisherManager,
    ServiceConfig as ServiceConfig,
    ServiceManager as ServiceManager,
    SubscriberManager as SubscriberManager,
    TopicConfig as TopicConfig,
)
from tolvar.serialization import (
    deserialize_auto as deserialize_auto,
    deserialize_depth as deserialize_depth,
    deserialize_image as deserialize_image,
    deserialize_numpy as deserialize_numpy,
    deserialize_protobuf as deserialize_protobuf,
    serialize_auto as serialize_auto,
    serialize_depth as serialize_depth,
    serialize_image as serialize_image,
    serialize_numpy as serialize_numpy,
    serialize_protobuf as serialize_protobuf,
)
from tolvar.utils import RateLimiter as RateLimiter

__version__: str

__all__ = [
    "ZenohConfig",
    "SessionManager",
    "get_session",
    "get_session_manager",
    "cleanup_session",
    "get_active_topics",
    "get_active_services",
    "env_vars",
    "UNSET",
    "Publisher",
    "Subscriber",
    "Service",
    "ServiceClient",
    "RateLimitedPublisher",
    "BufferedSubscriber",
    "publish",
    "subscribe",
    "call_service",
    "serve",
    "get_latest",
    "wait_for_message",
    "Node",
    "PublisherManager",
    "SubscriberManager",
    "ServiceManager",
    "CommunicationManager",
    "TopicConfig",
    "ServiceConfig",
    "serialize_auto",
    "deserialize_auto",
    "serialize_numpy",
    "deserialize_numpy",
    "serialize_image",
    "deserialize_image",
    "serialize_depth",
    "deserialize_depth",
    "serialize_protobuf",
    "deserialize_protobuf",
    "RateLimiter",
    "__version__",
]
