"""Cost of one log record sent from C++ (a node's log methods) against the
same record logged by a Python method through loguru, measured in the same
run, in three set-ups: no sink at all, a sink whose level filters the record
out, and a sink that takes it (and throws it away).

    .venv/bin/python bench/log_records.py [--calls 200000] [--repeat 5]
"""

import argparse
import time

from loguru import logger

import tolvar.patterns.node as node_module


class PythonNode:
    """A node's log method written in Python: the baseline."""

    def __init__(self, name):
        self.name = name

    def log_debug(self, msg):
        logger.debug(f"[{self.name}] {msg}")


def best_ns_per_call(call, calls, repeat):
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter_ns()
        for _ in range(calls):
            call("tick")
        best = min(best, (time.perf_counter_ns() - start) / calls)
    return best


def make_native_node(name):
    # The log methods read only `name`: no session is needed to time them.
    node = node_module.Node.__new__(node_module.Node)
    node.name = name
    return node


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--calls", type=int, default=200_000)
    parser.add_argument("--repeat", type=int, default=5)
    args = parser.parse_args()

    native = make_native_node("bench")
    python = PythonNode("bench")
    setups = [
        ("no sink", lambda: None),
        ("sink filters it out (INFO)", lambda: logger.add(lambda m: None, level="INFO")),
        ("sink takes it (DEBUG)", lambda: logger.add(lambda m: None, level="DEBUG", format="{message}")),
    ]
    print(f"{'set-up':<30} {'python ns':>10} {'tolvar ns':>10} {'ratio':>7}")
    for label, setup in setups:
        logger.remove()
        setup()
        base = best_ns_per_call(python.log_debug, args.calls, args.repeat)
        ours = best_ns_per_call(native.log_debug, args.calls, args.repeat)
        print(f"{label:<30} {base:>10.0f} {ours:>10.0f} {ours / base:>7.2f}")
    logger.remove()


if __name__ == "__main__":
    main()
