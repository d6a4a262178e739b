from tolvar.patterns import manager as manager
from tolvar.patterns import node as node
from tolvar.patterns.manager import (
    CommunicationManager as CommunicationManager,
    PublisherManager as PublisherManager,
    ServiceConfig as ServiceConfig,
    ServiceManager as ServiceManager,
    SubscriberManager as SubscriberManager,
    TopicConfig as TopicConfig,
)
from tolvar.patterns.node import Node as Node

__all__ = [
    "Node",
    "PublisherManager",
    "SubscriberManager",
    "ServiceManager",
    "CommunicationManager",
    "TopicConfig",
    "ServiceConfig",
]
