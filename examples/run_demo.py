"""Runs the examples together on one loopback-only Zenoh configuration and
prints a short summary of what passed."""

import tolvar

import pubsub_demo
import service_demo

LOOPBACK = tolvar.ZenohConfig(extra_config={
    "mode": "peer",
    "scouting": {"multicast": {"enabled": False}, "gossip": {"enabled": False}},
    "listen": {"endpoints": ["tcp/127.0.0.1:0"]},
})


def main():
    session = tolvar.get_session(LOOPBACK)
    manager = tolvar.get_session_manager()
    print(f"shared session open: zid {session.zid()}, references {manager._reference_count}")
    print(f"active topics: {tolvar.get_active_topics()}")
    pubsub_demo.run()
    service_demo.run()
    tolvar.cleanup_session()
    print(f"after clean-up: session open = {manager._session is not None}")


if __name__ == "__main__":
    main()
