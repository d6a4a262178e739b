"""What hostile pickles (and two other payloads) cost the readers: each is
read in a fresh process under a 4 GB address-space cap and a time-out, which
reports the time to the result or the exception, the growth of its peak
resident size, and what it got: the exception, or for a result it accepted,
what a user's first use of it does (walking and printing it, date.ctime()).

    .venv/bin/python bench/untrusted_pickles.py [--timeout SECONDS] [--before SITE] [NAME ...]

Run it against another build by putting that build first on PYTHONPATH; with
--before, each payload is also read by the build installed in SITE (a
directory holding an older tolvar module), printed on the line before.
"""

import argparse
import json
import os
import pathlib
import resource
import subprocess
import sys
import time

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests" / "scripts"))
sys.path.insert(0, str(HERE.parent / "tests" / "fuzz"))

CAP = 4 * 1024**3


def json_nesting_past_json_dumps():
    """The first nesting json.dumps refuses."""
    import json as stdlib_json
    deepest = 1
    while True:
        value = 0
        for _ in range(deepest * 2):
            value = [value]
        try:
            stdlib_json.dumps(value)
        except RecursionError:
            break
        deepest *= 2
    low, high = deepest, deepest * 2
    while low + 1 < high:
        middle = (low + high) // 2
        value = 0
        for _ in range(middle):
            value = [value]
        try:
            stdlib_json.dumps(value)
            low = middle
        except RecursionError:
            high = middle
    value = 0
    for _ in range(high):
        value = [value]
    return value, high


def cases():
    import hostile_pickles as H
    named = {name: ("pickle", data) for name, data in {**H.SHAPES, **H.WORK, **H.UNCOUNTED, **H.PRINTING}.items()}
    named.update({name: ("pickle", data) for name, (data, _) in H.INVALID_VALUES.items()})
    named["NumPy record of an unknown type, 4 MiB -> 4 GiB"] = ("numpy", H.record_of_an_unknown_type(4096)[1:])
    named["JSON one level past json.dumps"] = ("json", None)
    return named


def first_use(value):
    """What a user's first use of an accepted value does: walking it, and
    printing it with repr() and str() (this thread's CPU time)."""
    import datetime

    from fuzz_pickle import measure
    if isinstance(value, datetime.date):
        value.ctime()
        return "ctime() ran"
    size, depth = measure(value, 2**25)
    shown = []
    for show in (repr, str):
        start = time.thread_time()
        try:
            printed = f"{len(show(value))} characters"
        except Exception as e:  # too deep, digits past the interpreter's limit
            printed = type(e).__name__
        shown.append(f"{show.__name__} {printed} in {time.thread_time() - start:.2f} s")
    return f"accepted: depth {depth}, {'more than 2^25' if size > 2**25 else size} objects walked, " + \
        ", ".join(shown)


def child(name):
    from tolvar.serialization import deserialize_numpy, deserialize_pickle, serialize_json
    kind, data = cases()[name]
    if kind == "json":
        data, levels = json_nesting_past_json_dumps()
    base = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    start = time.perf_counter()
    try:
        if kind == "pickle":
            value = deserialize_pickle(data)
        elif kind == "numpy":
            value = deserialize_numpy(data)
        else:
            value = serialize_json(data)
        elapsed = time.perf_counter() - start
        outcome = first_use(value) if kind == "pickle" else f"wrote {levels} levels"
    except Exception as e:  # what the reader refused it with
        elapsed = time.perf_counter() - start
        outcome = f"{type(e).__name__}: {str(e)[:90]}"
    grown = (resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - base) / 1024
    size = len(data) if isinstance(data, bytes) else 0
    print(json.dumps({"seconds": elapsed, "mb": grown, "outcome": outcome, "bytes": size}), flush=True)


def run(name, timeout, site=None):
    def cap():
        resource.setrlimit(resource.RLIMIT_AS, (CAP, CAP))
    env = dict(os.environ)
    if site:
        env["PYTHONPATH"] = os.pathsep.join([site] + [p for p in [env.get("PYTHONPATH")] if p])
    start = time.perf_counter()
    try:
        done = subprocess.run([sys.executable, __file__, "--child", name], capture_output=True, text=True,
                              timeout=timeout, preexec_fn=cap, env=env)
    except subprocess.TimeoutExpired:
        return {"outcome": f"no answer after {timeout:.0f} s", "seconds": time.perf_counter() - start}
    lines = [line for line in done.stdout.splitlines() if line.startswith("{")]
    if done.returncode < 0:
        return {"outcome": f"killed by signal {-done.returncode}", "seconds": time.perf_counter() - start}
    if not lines:
        return {"outcome": f"exit {done.returncode}: {done.stderr.strip().splitlines()[-1:]}"}
    return json.loads(lines[-1])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--child")
    parser.add_argument("--timeout", type=float, default=60.0)
    parser.add_argument("--before", help="a directory holding the tolvar module to compare with")
    parser.add_argument("names", nargs="*")
    args = parser.parse_args()
    if args.child:
        from loguru import logger
        logger.remove()
        child(args.child)
        return 0
    import tolvar
    print(f"tolvar from {pathlib.Path(tolvar.__file__).parent}")
    print(f"{'payload':48} {'bytes':>9} {'seconds':>8} {'MB':>6}  outcome")
    for name in args.names or cases():
        for label, site in ((" (before)", args.before), ("", None)) if args.before else (("", None),):
            r = run(name, args.timeout, site)
            size = f"{r['bytes']:9d}" if r.get("bytes") else f"{'':9}"
            mb = f"{r['mb']:6.0f}" if "mb" in r else f"{'':6}"
            print(f"{(name + label)[:48]:48} {size} {r.get('seconds', 0):8.3f} {mb}  {r['outcome']}", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
