"""Short passes of the decoder fuzzers (tests/fuzz/fuzz_serialization.py and,
for the pickle loader, tests/fuzz/fuzz_pickle.py, also alone with its shape
oracle; run them directly for longer ones, with a random seed). A crash, a
non-Python failure, a slow input, a runaway allocation or an accepted pickle
whose result is past the loader's limits fails them. The seeds are fixed so
that the suite is repeatable; TOLVAR_FUZZ_SEED picks another."""

import os
import pathlib
import subprocess
import sys

import pytest

FUZZ = pathlib.Path(__file__).parent / "fuzz"


@pytest.mark.parametrize("script, seconds, options", [
    ("fuzz_serialization.py", 25, []), ("fuzz_pickle.py", 15, []), ("fuzz_pickle.py", 10, ["--shapes"])])
def test_fuzz_decoders_briefly(script, seconds, options):
    seed = os.environ.get("TOLVAR_FUZZ_SEED", "20261214")
    out = subprocess.run([sys.executable, str(FUZZ / script), "--seconds", str(seconds), "--seed", seed, *options],
                         capture_output=True, text=True, timeout=240)
    assert out.returncode == 0, f"seed {seed}\n{out.stdout}\n{out.stderr[-4000:]}"
    assert "inputs in" in out.stdout
