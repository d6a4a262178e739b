"""A short fuzzing pass over the sensor codecs' readers, in a child process so
that a crash shows as a failed test (tests/fuzz/fuzz_codecs.py runs longer
passes by hand)."""

import pathlib
import random
import subprocess
import sys

FUZZER = pathlib.Path(__file__).parent / "fuzz" / "fuzz_codecs.py"


def test_codec_readers_survive_random_input():
    seed = random.randrange(1 << 30)
    out = subprocess.run([sys.executable, str(FUZZER), "--seconds", "20", "--seed", str(seed)],
                         capture_output=True, text=True, timeout=180)
    assert out.returncode == 0, f"seed {seed}: exit {out.returncode}\n{out.stdout}\n{out.stderr[-4000:]}"
    assert out.stdout.startswith("fuzz ok:"), out.stdout
