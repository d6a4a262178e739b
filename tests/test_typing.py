"""The installed type stubs: true to the module (mypy's stubtest), and what
type checkers make of programs that use the library: the examples and the
README's snippets check clean, and the usual mistakes are flagged."""

import importlib.metadata
import re
import subprocess
import sys
from pathlib import Path

import pytest

from conftest import readme_snippets

ROOT = Path(__file__).resolve().parent.parent
BIN = Path(sys.executable).parent


@pytest.fixture(scope="module")
def mypy_cache(tmp_path_factory):
    return tmp_path_factory.mktemp("mypy-cache")


def check(checker, targets, cache):
    """Runs a type checker, configured by pyproject.toml, over `targets`."""
    if checker == "mypy":
        command = [sys.executable, "-m", "mypy", "--cache-dir", str(cache)]
    else:
        command = [str(BIN / "basedpyright"), "--pythonpath", sys.executable]
    result = subprocess.run(command + [str(t) for t in targets], cwd=ROOT, capture_output=True,
                            text=True, timeout=300)
    return result.returncode, result.stdout + result.stderr


CHECKERS = ["mypy", "basedpyright"]


def test_stubs_are_installed_with_the_package():
    # A stub for every module: test_signatures.py. PEP 561's marker:
    assert "tolvar-stubs/py.typed" in {str(f) for f in importlib.metadata.files("tolvar")}


def test_stubs_agree_with_the_module():
    result = subprocess.run(
        [sys.executable, str(ROOT / "tools" / "stubtest.py"), "tolvar",
         "--allowlist", str(ROOT / "tools" / "stubtest-allowlist.txt")],
        capture_output=True, text=True, timeout=300)
    assert result.returncode == 0, result.stdout + result.stderr


@pytest.mark.parametrize("checker", CHECKERS)
def test_examples_check_clean(checker, mypy_cache):
    code, output = check(checker, [ROOT / "examples"], mypy_cache)
    assert code == 0, output


@pytest.mark.parametrize("checker", CHECKERS)
def test_readme_snippets_check_clean(checker, mypy_cache, tmp_path):
    snippets = readme_snippets()
    assert snippets
    paths = []
    for i, snippet in enumerate(snippets):
        path = tmp_path / f"readme_{i}.py"
        path.write_text(snippet)
        paths.append(path)
    code, output = check(checker, paths, mypy_cache)
    assert code == 0, output


# Each line marked "# wrong" must be reported, and nothing else.
MISTAKES = """\
import numpy as np
import tolvar
from tolvar.serialization import SerializationType, deserialize_imu
from tolvar.utils import PeriodicExecutor

pub = tolvar.Publisher("robot1/status", qos={"priority": "real_time"})
pub.publish({"battery": 0.8})
pub.publsh(3)  # wrong: misspelt method
limiter = tolvar.RateLimiter("fast")  # wrong: a rate is a number
sub = tolvar.Subscriber("robot1/status", callback=print, buffer=10)  # wrong: unknown keyword
count: int = sub.get_stats()["receive_count"]
name: int = sub.get_stats()["topic"]  # wrong: the topic is text
rate: float = limiter.get_stats()["actual_rate"]
node = tolvar.Node("camera", namespace="robot1")
node.create_rate_limited_publisher("camera/image", rate=30).publish(np.zeros((2, 2), np.uint8))
node.create_subscriber("camera/image")  # wrong: the callback is required
tolvar.serialize_auto(1, type_hint=SerializationType.INT)
ranges: str = deserialize_imu(b"")["acc"]  # wrong: the readings are arrays
PeriodicExecutor(lambda: None, 10.0).stop(timeout="soon")  # wrong: a time-out is a number
tolvar.call_service("robot1/add", {"a": 2}, timeot=2.0)  # wrong: unknown keyword
"""


@pytest.mark.parametrize("checker", CHECKERS)
def test_mistakes_are_flagged(checker, mypy_cache, tmp_path):
    path = tmp_path / "mistakes.py"
    path.write_text(MISTAKES)
    code, output = check(checker, [path], mypy_cache)
    assert code != 0
    wrong = {n for n, line in enumerate(MISTAKES.splitlines(), 1) if "# wrong" in line}
    # mypy: "file:LINE: error:"; pyright: "file:LINE:COLUMN - error:"
    flagged = {int(m) for m in re.findall(r"mistakes\.py:(\d+):(?:\d+ -)? error", output)}
    assert flagged == wrong, output

