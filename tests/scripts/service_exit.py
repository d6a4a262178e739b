"""A process that leaves a standalone service and a node-mode service live,
both having answered a query, and simply ends: it must exit on its own."""

import pathlib
import sys

import tolvar
from tolvar.api.service import Service, ServiceClient

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent))
from conftest import loopback_config  # noqa: E402


def main():
    session = tolvar.get_session(loopback_config())
    standalone = Service("exit/standalone", lambda r: r)
    node_mode = Service("exit/node", lambda r: r, session=session)
    assert ServiceClient("exit/standalone").call(1) == 1
    assert ServiceClient("exit/node").call(2) == 2
    print("answered", flush=True)


if __name__ == "__main__":
    main()
