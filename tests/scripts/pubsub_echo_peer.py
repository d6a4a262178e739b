"""A peer that listens on 127.0.0.1:<port> and sends every payload that
arrives on "echo/in" back, unchanged, on "echo/out". Prints "ready" once it
is subscribed and runs until its standard input closes."""

import sys

import tolvar
from tolvar.api.publisher import Publisher
from tolvar.api.subscriber import Subscriber

port = int(sys.argv[1])
config = tolvar.ZenohConfig(extra_config={
    "mode": "peer",
    "scouting": {"multicast": {"enabled": False}, "gossip": {"enabled": False}},
    "listen": {"endpoints": [f"tcp/127.0.0.1:{port}"]},
})
qos = {"reliability": "reliable", "congestion_control": "block"}
out = Publisher("echo/out", config=config, qos=qos)
echo = Subscriber("echo/in", out.publish, deserializer=None)
print("ready", flush=True)
sys.stdin.read()
