"""The prices the loader for untrusted pickles sets on printing, held to its
promise: for every kind of value it admits, the slowest value of that kind
(found by bench/printing_prices.py among the candidates of
tests/scripts/printing_kinds.py), repeated through the memo as often as the
loader admits, prints within about a second and a second per MiB of its
pickle. What holds the references is a list, whose str() is its repr();
str() of the value itself, which may print otherwise (an array, a date),
takes no more than its share, or than its repr().

Printing is timed in this thread's CPU time, which other processes do not
lengthen as they do the wall-clock time, and against a workload printed in
the same run: on a machine slower than the one that set the prices (or
slowed by the caches other processes share), the promise stretches as much
as that workload did."""

import pickle
import time

import pytest

import printing_kinds as K
from tolvar.serialization import deserialize_pickle

# The slowest value of each kind the search found, by its label.
SLOWEST = {
    "bool": "False", "str": "NUL and an astral character", "set": "{0}", "None": "None", "UUID": "protocol 0",
    "dtype": "f8", "list": "[None] * 8", "dict": "{None: None}", "int": "text of 4300 digits", "tuple": "()",
    "bytes": "letter x 1", "frozenset": "frozenset({0})", "float": "2.8950704596645486e-301",
    "deque": "[None] * 64", "memoryview": "of 2 bytes", "bytearray": "NUL x 1", "OrderedDict": "{0: 0}",
    "Fraction": "of a text of two 4,300-digit terms", "Counter": "{0: 0}", "date": "date.max", "Decimal": "1",
    "complex": None, "time": "time.max", "datetime": "datetime.max", "timedelta": "timedelta.min",
    "timezone": "named with NULs", "PureWindowsPath": "one part", "PurePosixPath": "one part",
    "PosixPath": "one part",
    **{f"array {t}": shape for t, shape in [
        ("?", "(1000,)"), ("i1", "(1000,)"), ("i2", "(1000,)"), ("i4", "(1000,)"), ("i8", "(1000,)"),
        ("u1", "(1000,)"), ("u2", "(1000,)"), ("u4", "(1000,)"), ("u8", "(1000,)"), ("f2", "(1000,)"),
        ("f4", "(2,)"), ("f8", "(1000,)"), ("g", "10 dims of 1024"), ("c8", "(1,)"), ("c16", "(2,)"), ("G", "(1,)"),
        ("M8[as]", "(1000,)"), ("M8[Y]", "(1000,)"), ("m8[as]", "(1001,)"), ("m8[D]", "(1001,)"), ("S1", "(1,)"),
        ("S64", "64 dims of 1000"), ("U1", "10 dims of 1024"), ("U64", "64 dims of 1296"),
    ]},
    **{f"scalar {t}": None for t in K.ELEMENT_TYPES},
}

# Printing REFERENCE (tuples of small ints) took this long, in this thread's
# CPU time, on the machine that set the prices.
REFERENCE = tuple(range(200)) * 500
REFERENCE_SECONDS = 0.0071

# What the promise allows beyond itself: it is "about" a second.
MARGIN = 1.25


@pytest.fixture(autouse=True)
def untrusted(monkeypatch):
    monkeypatch.delenv("TOLVAR_PICKLE_ALLOW", raising=False)


@pytest.fixture(scope="module")
def candidates():
    return K.candidates()


def slowdown():
    """How much slower than the machine that set the prices this one prints
    now (at least 1)."""
    best = float("inf")
    for _ in range(5):
        start = time.thread_time()
        repr(REFERENCE)
        best = min(best, time.thread_time() - start)
    return max(1.0, best / REFERENCE_SECONDS)


def test_every_kind_has_its_slowest_value(candidates):
    assert set(SLOWEST) == set(candidates)
    for kind, label in SLOWEST.items():
        labels = [name for name, _ in candidates[kind]]
        assert label is None or label in labels, (kind, label)


@pytest.mark.parametrize("kind", SLOWEST)
def test_the_slowest_value_of_each_kind_prints_within_the_promise(kind, candidates):
    values = dict(candidates[kind])
    value = values[SLOWEST[kind]] if SLOWEST[kind] else next(iter(values.values()))
    most = K.most_references(value)
    assert most > 0
    data = K.repeated(value, most)
    result = deserialize_pickle(data)
    with pytest.raises(pickle.UnpicklingError, match="expand it past"):
        deserialize_pickle(K.repeated(value, most + 1))
    start = time.thread_time()
    repr(result)
    seconds = time.thread_time() - start
    allowed = K.promise(len(data)) * MARGIN * slowdown()
    assert seconds <= allowed, f"{most} references print in {seconds:.2f} s, {allowed:.2f} s allowed"
    # str() of the value alone within its share of that, or as fast as its
    # repr() alone (timed alike: a loop allocates and frees as a single
    # repr() of all does not)
    [alone] = deserialize_pickle(K.repeated(value, 1))
    took = {str: float("inf"), repr: float("inf")}
    for _ in range(3):
        for show in took:
            calls, spent = 0, 0.0
            while calls < 20 and spent < 0.01:
                start = time.thread_time()
                show(alone)
                seconds = time.thread_time() - start
                took[show] = min(took[show], seconds)
                calls, spent = calls + 1, spent + seconds
    assert took[str] <= max(allowed / most, MARGIN * took[repr]), \
        f"str() of one takes {took[str] * 1e6:.1f} us, {allowed / most * 1e6:.1f} us allowed"


# Kinds whose place adds most to their price: the texts every level copies,
# the containers each level looks for among those being printed.
DEEP = ["None", "float", "str", "bytes", "list", "dict", "set", "array f8"]


@pytest.mark.parametrize("kind", DEEP)
def test_the_slowest_values_print_within_the_promise_deep_down(kind, candidates):
    # inside lists nested as deep as the loader admits
    values = dict(candidates[kind])
    value = values[SLOWEST[kind]]
    most = K.most_references(value, deep=950)
    assert most > 0
    data = K.repeated(value, most, deep=950)
    result = deserialize_pickle(data)
    start = time.thread_time()
    repr(result)
    seconds = time.thread_time() - start
    allowed = K.promise(len(data)) * MARGIN * slowdown()
    assert seconds <= allowed, f"{most} references print in {seconds:.2f} s, {allowed:.2f} s allowed"
