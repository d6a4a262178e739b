"""Every Python snippet of the README runs as written, each in a fresh
process on a loopback-only configuration, without an error or a None where
a message was expected; and so does its recipe for two processes."""

import json
import os
import re
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest
import zenoh

from conftest import loopback_settings, needs_netns, readme_snippets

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


def recipe():
    """The files and shell lines of "Two processes on one host": {file name:
    content} and the commands, as the README shows them."""
    text = (Path(__file__).resolve().parent.parent / "README.md").read_text()
    section = text.split("## Two processes on one host", 1)[1].split("\n## ", 1)[0]
    blocks = [textwrap.dedent(block) for block in re.findall(r"((?:^    .*\n)+)", section, flags=re.M)]
    names = re.findall(r"as `([\w.]+)`", section)
    return dict(zip(names, blocks)), blocks[len(names)]


def test_recipe_files_are_valid_zenoh_configurations():
    files, _ = recipe()
    assert sorted(files) == ["connect.json5", "listen.json5"]
    for content in files.values():
        json.loads(content)  # tolvar reads a .json5 file as plain JSON
        zenoh.Config.from_json5(content)


@needs_netns  # the recipe listens on a fixed port
def test_recipe_as_written_loses_no_call(tmp_path):
    files, commands = recipe()
    for name, content in files.items():
        (tmp_path / name).write_text(content)
    (tmp_path / "examples").symlink_to(Path(__file__).resolve().parent.parent / "examples")
    script = re.sub(r"\bpython ", f"{sys.executable} ", commands)
    run = subprocess.run(["bash", "-c", script], cwd=tmp_path, capture_output=True, text=True, timeout=60)
    replies = re.findall(r"move_to\(.*\) -> (.*)", run.stderr)
    assert len(replies) == 3 and all(reply.startswith("{'ok': True") for reply in replies), run.stderr
