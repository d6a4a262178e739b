"""Creates live endpoints of every kind, receives one message, and exits
without shutting anything down: the process must still end at once. With
"busy", a callback is still running when the main thread ends."""

import sys
import threading

import zenoh

import tolvar
from tolvar.api.publisher import Publisher, RateLimitedPublisher
from tolvar.api.service import Service
from tolvar.api.subscriber import BufferedSubscriber, Subscriber

config = tolvar.ZenohConfig(extra_config={
    "mode": "peer",
    "scouting": {"multicast": {"enabled": False}, "gossip": {"enabled": False}},
    "listen": {"endpoints": ["tcp/127.0.0.1:0"]},
})
got = threading.Event()
sub = Subscriber("exit/t", lambda m: got.set(), config=config)
buffered = BufferedSubscriber("exit/t2")
pub = Publisher("exit/t")
limited = RateLimitedPublisher("exit/t3", 100.0)
# node mode, on a session of its own that nobody closes
own = zenoh.open(zenoh.Config.from_json5('{"mode": "peer", "scouting": {"multicast": {"enabled": false}}}'))
node_sub = Subscriber("exit/t", session=own)
Subscriber("exit/dropped", lambda m: None)  # only the registry holds it
service = Service("exit/service", lambda request: request)
pub.publish({"hello": "world"})
if not got.wait(5):
    sys.exit(3)
print("ready", flush=True)
if len(sys.argv) > 1 and sys.argv[1] == "busy":
    # the main thread ends while a slow callback is running and more wait
    started = threading.Event()

    def slow(message):
        started.set()
        threading.Event().wait(0.5)

    Subscriber("exit/slow", slow)
    slow_pub = Publisher("exit/slow", qos={"reliability": "reliable"})
    for i in range(3):
        slow_pub.publish(i)
    started.wait(5)
