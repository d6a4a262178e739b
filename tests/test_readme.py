"""Every Python snippet of the README runs as written, each in a fresh
process on a loopback-only configuration, without an error or a None where
a message was expected."""

import json
import os
import subprocess
import sys

import pytest

from conftest import loopback_settings, readme_snippets

SNIPPETS = readme_snippets()


def test_the_readme_has_snippets():
    assert len(SNIPPETS) >= 2


@pytest.mark.parametrize("snippet", SNIPPETS, ids=[f"snippet{i + 1}" for i in range(len(SNIPPETS))])
def test_snippet_runs_as_written(snippet, tmp_path):
    config = tmp_path / "loopback.json"
    config.write_text(json.dumps(loopback_settings()))
    env = dict(os.environ, TOLVAR_ZENOH_CONFIG=str(config), LOGURU_LEVEL="WARNING")
    run = subprocess.run([sys.executable, "-c", snippet], env=env, cwd=tmp_path, capture_output=True,
                         text=True, timeout=60)
    assert run.returncode == 0, run.stderr
    assert "Traceback" not in run.stderr and "| ERROR" not in run.stderr and "| WARNING" not in run.stderr, run.stderr
    assert "None" not in run.stdout.splitlines(), run.stdout
