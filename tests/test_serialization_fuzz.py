"""A short pass of the decoder fuzzer (tests/fuzz/fuzz_serialization.py; run
it directly for a longer one, with a random seed). A crash, a non-Python
failure or a runaway allocation fails it. The seed is fixed so that the suite
is repeatable; TOLVAR_FUZZ_SEED picks another."""

import os
import pathlib
import subprocess
import sys

SCRIPT = pathlib.Path(__file__).parent / "fuzz" / "fuzz_serialization.py"


def test_fuzz_decoders_briefly():
    seed = os.environ.get("TOLVAR_FUZZ_SEED", "20261214")
    out = subprocess.run([sys.executable, str(SCRIPT), "--seconds", "25", "--seed", seed],
                         capture_output=True, text=True, timeout=240)
    assert out.returncode == 0, f"seed {seed}\n{out.stdout}\n{out.stderr[-4000:]}"
    assert "inputs in" in out.stdout
