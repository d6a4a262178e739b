from tolvar.api import convenience as convenience
from tolvar.api import publisher as publisher
from tolvar.api import service as service
from tolvar.api import subscriber as subscriber
from tolvar.api.convenience import (
    call_service as call_service,
    get_latest as get_latest,
    publish as publish,
    serve as serve,
    subscribe as subscribe,
    wait_for_message as wait_for_message,
)
from tolvar.api.publisher import Publisher as Publisher, RateLimitedPublisher as RateLimitedPublisher
from tolvar.api.service import Service as Service, ServiceClient as ServiceClient
from tolvar.api.subscriber import BufferedSubscriber as BufferedSubscriber, Subscriber as Subscriber

__all__ = [
    "Publisher",
    "RateLimitedPublisher",
    "Subscriber",
    "BufferedSubscriber",
    "Service",
    "ServiceClient",
    "publish",
    "subscribe",
    "call_service",
    "serve",
    "get_latest",
    "wait_for_message",
]
