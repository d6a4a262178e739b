"""A second process for the service tests: serves on a loopback peer that
listens on the port given as argument, prints "ready", and shuts down when its
standard input closes."""

import json
import sys

import tolvar
from tolvar.api.convenience import serve


def main():
    port = int(sys.argv[1])
    settings = {
        "mode": "peer",
        "scouting": {"multicast": {"enabled": False}, "gossip": {"enabled": False}},
        "listen": {"endpoints": [f"tcp/127.0.0.1:{port}"]},
    }
    tolvar.get_session(tolvar.ZenohConfig(extra_config=settings))
    echo = serve("remote/echo", lambda request: {"echo": request, "pid": "peer"})

    def fail(request):
        raise ValueError(json.dumps(request))

    failing = serve("remote/fail", fail, response_serializer=None)
    print("ready", flush=True)
    sys.stdin.read()
    echo.shutdown()
    failing.shutdown()
    tolvar.cleanup_session()


if __name__ == "__main__":
    main()
