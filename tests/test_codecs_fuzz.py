"""Short fuzzing passes over the sensor codecs' readers, in child processes
so that a crash shows as a failed test: random mutations of whole messages,
hostile image headers, and hostile arguments to every serialization function
(released buffers, arrays of zero strides, arguments that change others
while the call reads them), the last two with a fixed seed so that the suite
is repeatable (TOLVAR_FUZZ_SEED picks another). The scripts in tests/fuzz/
run longer passes by hand."""

import os
import pathlib
import random
import subprocess
import sys

FUZZ = pathlib.Path(__file__).parent / "fuzz"


def run(script, seconds, seed):
    out = subprocess.run([sys.executable, str(FUZZ / script), "--seconds", str(seconds), "--seed", str(seed)],
                         capture_output=True, text=True, timeout=180)
    assert out.returncode == 0, f"seed {seed}: exit {out.returncode}\n{out.stdout}\n{out.stderr[-4000:]}"
    assert out.stdout.startswith("fuzz ok:"), out.stdout


def test_codec_readers_survive_random_input():
    run("fuzz_codecs.py", 20, random.randrange(1 << 30))


def test_image_decoders_bound_hostile_headers():
    run("fuzz_image_headers.py", 10, os.environ.get("TOLVAR_FUZZ_SEED", "20261214"))


def test_serialization_functions_survive_hostile_arguments():
    run("fuzz_api.py", 15, os.environ.get("TOLVAR_FUZZ_SEED", "20261214"))
