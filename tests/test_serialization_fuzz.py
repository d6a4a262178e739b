"""A short pass of the decoder fuzzer (tests/fuzz/fuzz_serialization.py; run
it directly for a longer one). A crash or a non-Python failure fails it."""

import os
import pathlib
import random
import subprocess
import sys

SCRIPT = pathlib.Path(__file__).parent / "fuzz" / "fuzz_serialization.py"


def test_fuzz_decoders_briefly():
    seed = int(os.environ.get("TOLVAR_FUZZ_SEED", random.randrange(2**32)))
    out = subprocess.run([sys.executable, str(SCRIPT), "--seconds", "25", "--seed", str(seed)],
                         capture_output=True, text=True, timeout=240)
    assert out.returncode == 0, f"seed {seed}\n{out.stdout}\n{out.stderr[-4000:]}"
    assert "inputs in" in out.stdout
