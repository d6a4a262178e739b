"""Searches, for every kind of value tolvar's loader for untrusted pickles
admits, for the slowest to print, and holds each to the loader's promise:
repr() and str() of what it admits within about a second and a second per
MiB of pickle.

Each candidate (tests/scripts/printing_kinds.py: the widest ints of each
size, doubles of every exponent, texts of every kind of character, NumPy
elements near their smallest normal and arrays of every shape that prints
long, Counters of numbers that convert when compared, ...) is repeated
through the memo as often as the loader admits, found by bisection, in a
shallow list and again 990 levels deep. The time repr() or str() of that
takes (this thread's CPU time), estimated from a part of it unless --full,
is compared with the promise for the pickle's size: a ratio past 1 is a
price too low; far below 1, a price that refuses more than it needs to.

    .venv/bin/python bench/printing_prices.py [--full] [--deep] [KIND ...]
"""

import argparse
import pathlib
import sys
import time

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests" / "scripts"))

import printing_kinds as K  # noqa: E402


def measure(value, deep, full):
    """(references admitted, pickle bytes, seconds printing them takes)."""
    most = K.most_references(value, deep)
    if most == 0:
        return 0, 0, 0.0
    data = K.repeated(value, most, deep)
    references = most
    if not full:
        # a part first, scaled up: printing is linear in the references
        references = max(1, most >> 12)
        while True:
            seconds = K.printing_time(K.admitted(K.repeated(value, references, deep)))
            if seconds > 0.05 or references == most:
                break
            references = min(most, references * 4)
    result = K.admitted(K.repeated(value, references, deep))
    seconds = min(K.printing_time(result) for _ in range(1 if full else 3))
    return most, len(data), seconds * most / references


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--full", action="store_true", help="print the whole of what is admitted")
    parser.add_argument("--deep", action="store_true", help="also 990 levels deep")
    parser.add_argument("kinds", nargs="*")
    args = parser.parse_args()
    from loguru import logger
    logger.remove()
    import tolvar
    print(f"tolvar from {pathlib.Path(tolvar.__file__).parent}, Python {sys.version.split()[0]}")
    print(f"{'kind':24} {'value':38} {'refs':>10} {'bytes':>8} {'seconds':>8} {'ratio':>6}")
    kinds = K.candidates(search=True)
    worst = {}
    started = time.perf_counter()
    for kind, values in kinds.items():
        if args.kinds and kind not in args.kinds:
            continue
        for label, value in values:
            for deep in ((0, 990) if args.deep else (0,)):
                refs, size, seconds = measure(value, deep - (deep and 45), args.full)
                if not refs:
                    print(f"{kind:24} {label[:38]:38} {'refused':>10}")
                    continue
                ratio = seconds / K.promise(size)
                where = f"{label[:30]}{' deep' if deep else ''}"
                print(f"{kind:24} {where[:38]:38} {refs:10d} {size:8d} {seconds:8.3f} {ratio:6.2f}", flush=True)
                if ratio > worst.get(kind, (0, ""))[0]:
                    worst[kind] = (ratio, where)
    print(f"\nthe slowest of each kind, as a share of the promise ({time.perf_counter() - started:.0f} s):")
    for kind, (ratio, where) in sorted(worst.items(), key=lambda item: -item[1][0]):
        print(f"{kind:24} {ratio:6.2f}  {where}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
