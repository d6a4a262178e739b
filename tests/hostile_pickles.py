"""Pickles a hostile peer could send, each of which crashed, froze or
bloated a plain NumPy-aware unpickler. Shared by the loader's tests and the
endpoint test that sends them over Zenoh. Building them needs NumPy's own
reconstruction helpers only to name them: nothing here is ever unpickled with
pickle.loads."""

import pickle

import numpy as np
from numpy._core.multiarray import _reconstruct, scalar


class Reduces:
    """Pickles as the call `reduce` names (a __reduce__ tuple)."""

    def __init__(self, *reduce):
        self.reduce = reduce

    def __reduce__(self):
        return self.reduce


def array_state_as_list():
    # ndarray.__setstate__ takes a list too, and fills five object slots from
    # an empty one.
    return pickle.dumps(Reduces(_reconstruct, (np.ndarray, (0,), b"b"),
                                [1, (5,), np.dtype("O"), False, []]), protocol=2)


def scalar_over_an_empty_array():
    # A void scalar viewing a tiny buffer as a whole record of bytes and
    # object pointers.
    record = np.dtype([("a", "S16"), ("b", "O")])
    return pickle.dumps(Reduces(scalar, (record, np.empty(0, "b"))), protocol=2)


def scalar_without_data():
    # scalar(dtype("V2000000000")) allocates and zero-fills the item size.
    return pickle.dumps(Reduces(scalar, (np.dtype("V2000000000"),)), protocol=2)


def eight_scalars_without_data():
    return pickle.dumps([Reduces(scalar, (np.dtype("V2000000000"),))] * 8, protocol=2)


def hash_of_a_shared_tuple(levels=64):
    # A set holding a tuple whose every level is (child, child) through the
    # memo: a few hundred bytes whose hash walks 2**levels nodes.
    t = (0,)
    for _ in range(levels):
        t = (t, t)
    body = pickle.dumps(t, protocol=2)[2:-1]
    return b"\x80\x02\x8f(" + body + b"\x90."


def deep_tuple_in_a_set(depth=200_000):
    # Hashing it recurses once per level, in C.
    return b"\x80\x02\x8f(K\x00" + b"\x85" * depth + b"\x90."


ATTACKS = {
    "array state as a list": array_state_as_list(),
    "scalar over an empty array": scalar_over_an_empty_array(),
    "scalar without data": scalar_without_data(),
    "eight scalars without data": eight_scalars_without_data(),
    "hash of a shared tuple": hash_of_a_shared_tuple(),
    "deep tuple in a set": deep_tuple_in_a_set(),
}
