"""The command line the fuzzers share: how long, which seed, and where to
write each input before running it."""

import argparse
import random
import sys


def parse_args(doc, *extra):
    """--seconds, --seed (a random one when not given) and --last-input, plus
    each (flags, options) of `extra` as given to add_argument."""
    parser = argparse.ArgumentParser(description=doc.splitlines()[0])
    parser.add_argument("--seconds", type=float, default=600.0)
    parser.add_argument("--seed", type=int, default=None)
    parser.add_argument("--last-input", metavar="PATH",
                        help="write each input here before running it (finds crashes)")
    for flags, options in extra:
        parser.add_argument(*flags, **options)
    args = parser.parse_args()
    if args.seed is None:
        args.seed = random.randrange(2**32)
    return args


def main(doc, run):
    """Runs `run(seconds, seed, last_input=...)` with the command line's
    values and exits with its status."""
    args = parse_args(doc)
    sys.exit(run(args.seconds, args.seed, last_input=args.last_input))
