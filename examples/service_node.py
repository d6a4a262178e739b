"""A service node and a client: the node answers "arm/move_to" requests (a
dictionary with a target position) with the planned duration; the client waits
until the service answers, then calls it a few times.

    python examples/service_node.py           # serves until Ctrl-C
    python examples/service_node.py --call    # calls a server, started now or before
"""

import argparse
import math
import sys

import tolvar


class ArmNode(tolvar.Node):
    SPEED = 0.5   # metres per second

    def __init__(self, namespace="robot1", config=None):
        super().__init__("arm", config, namespace)
        self.position = [0.0, 0.0, 0.0]
        self.requests = 0
        self.create_service("arm/move_to", self.move_to)

    def move_to(self, request):
        if request is None:  # the probe of wait_for_service: nothing to move
            return None
        target = [float(v) for v in request["target"]]
        distance = math.dist(self.position, target)
        self.position = target
        self.requests += 1
        return {"ok": True, "duration_s": round(distance / self.SPEED, 3), "position": target}


class ArmClient(tolvar.Node):
    def __init__(self, namespace="robot1", config=None):
        super().__init__("arm_client", config, namespace)
        self._move = self.create_service_client("arm/move_to", timeout=2.0)

    def wait_for_arm(self, timeout=10.0):
        """True once the arm answers; a server started at the same moment
        needs a moment before it does."""
        return self._move.wait_for_service(timeout)

    def move_to(self, x, y, z, timeout=None):
        """The arm's reply, or None when no arm answered within the time-out."""
        return self._move.call({"target": [x, y, z]}, timeout=timeout)


def main():
    parser = argparse.ArgumentParser(description=str(__doc__).splitlines()[0])
    parser.add_argument("--call", action="store_true", help="act as the client")
    args = parser.parse_args()
    if args.call:
        with ArmClient() as client:
            if not client.wait_for_arm():
                client.log_error("no arm answered within 10 s")
                sys.exit(1)
            for target in ((0.3, 0.0, 0.2), (0.3, 0.4, 0.2), (0.0, 0.0, 0.0)):
                client.log_info(f"move_to{target} -> {client.move_to(*target)}")
    else:
        ArmNode().spin()


if __name__ == "__main__":
    main()
