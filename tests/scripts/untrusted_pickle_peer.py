"""A peer listening on 127.0.0.1:<port> with a Subscriber on "untrusted/sub"
(automatic codec; prints "got <repr>" for each message it decodes) and a
Service on "untrusted/svc" (replies {"echo": request}). Prints "ready <peak
KiB>" once both are declared; when its standard input closes, shuts them down
and prints "peak <KiB>". Its log goes to standard error."""

import resource
import sys

import tolvar
from tolvar.api.service import Service
from tolvar.api.subscriber import Subscriber


def peak_kib():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss


def main():
    port = int(sys.argv[1])
    tolvar.get_session(tolvar.ZenohConfig(extra_config={
        "mode": "peer",
        "scouting": {"multicast": {"enabled": False}, "gossip": {"enabled": False}},
        "listen": {"endpoints": [f"tcp/127.0.0.1:{port}"]},
    }))
    sub = Subscriber("untrusted/sub", lambda message: print("got", repr(message), flush=True))
    svc = Service("untrusted/svc", lambda request: {"echo": request})
    print("ready", peak_kib(), flush=True)
    sys.stdin.read()
    sub.shutdown()
    svc.shutdown()
    print("peak", peak_kib(), flush=True)
    tolvar.cleanup_session()


if __name__ == "__main__":
    main()
