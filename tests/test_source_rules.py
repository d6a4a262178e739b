"""Rules of the C++ sources that hold by a check rather than by memory
(tools/check-bindings.py): every Python-callable binding opens the exit's call
scope unless src/support/exit.hpp lists it with its reason, and Python text
becomes C++ text only through src/support/text.hpp. And the layout a newcomer
reads: src/ mirrors the module tree, and every other file says it is none."""

import re
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
CHECK = ROOT / "tools" / "check-bindings.py"


def run_check(root):
    result = subprocess.run([sys.executable, str(CHECK), str(root)], capture_output=True, text=True,
                            timeout=60)
    return result.returncode, result.stdout + result.stderr


def test_the_sources_keep_the_rules():
    code, output = run_check(ROOT)
    assert code == 0, output


# Each line, added to a module's definition, breaks one of the rules.
BROKEN = {
    "bare module function": 'm.def("bare", [] { return 1; });',
    "bare class method": 'nb::class_<int>(m, "Bare").def("bare", [](int &) {});',
    "bare property": 'cls.def_prop_ro("bare", [](int &) { return 1; });',
    "bare function object": 'nb::object bare = nb::cpp_function([] {});',
    "scope annotation by hand": 'm.def("bare", [] {}, support::exit_safe);',
    "C method table": 'PyMethodDef g_bare_def = {"bare", nullptr, METH_NOARGS, nullptr};',
    "type slot": 'PyType_Slot g_bare_slots[] = {{Py_tp_repr, nullptr}, {0, nullptr}};',
    "str() by hand": 'PyObject *bare = PyObject_Str(m.ptr());',
    "UTF-8 by hand": 'const char *bare = PyUnicode_AsUTF8(m.ptr());',
    "nb::str's c_str": 'std::string bare(nb::str(m.attr("__name__")).c_str());',
    "a named nb::str's c_str": 'nb::str name = m.attr("__name__"); std::string bare(name.c_str());',
    "nanobind's string cast": 'auto bare = nb::cast<std::string>(m.attr("__name__"));',
}


@pytest.fixture(scope="module")
def tree(tmp_path_factory):
    """A copy of the sources and the check's list."""
    root = tmp_path_factory.mktemp("tree")
    shutil.copytree(ROOT / "src", root / "src")
    return root


@pytest.mark.parametrize("line", BROKEN.values(), ids=BROKEN.keys())
def test_the_check_refuses_a_line_made_another_way(tree, line):
    module = tree / "src" / "core" / "env_vars.cpp"
    original = (ROOT / "src" / "core" / "env_vars.cpp").read_text()
    module.write_text(original + "\n" + line + "\n")
    try:
        code, output = run_check(tree)
    finally:
        module.write_text(original)
    assert code == 1
    assert f"src/core/env_vars.cpp:{original.count(chr(10)) + 2}:" in output, output


def test_a_listed_binding_must_exist(tree):
    listed = tree / "src" / "support" / "exit.hpp"
    original = listed.read_text()
    listed.write_text(original.replace("`exit_guard`", "`exit_guard_gone`"))
    try:
        code, output = run_check(tree)
    finally:
        listed.write_text(original)
    assert code == 1
    assert "exit_guard_gone" in output and "_tolvar_exit_guard" in output, output


def test_src_mirrors_the_module_tree_and_helpers_say_so():
    table = re.findall(r'\{"tolvar((?:\.\w+)+)", [\w:]+, (true|false)\}', (ROOT / "src" / "tolvar.cpp").read_text())
    assert len(table) == 30  # the root is the 31st
    modules = {name[1:].replace(".", "/") + ("/package" if package == "true" else "") for name, package in table}
    missing = [m for m in modules if not (ROOT / "src" / (m + ".cpp")).is_file()]
    assert not missing, missing
    unmarked = []
    for header in (ROOT / "src").rglob("*.hpp"):
        path = header.relative_to(ROOT / "src").with_suffix("").as_posix()
        if path in modules or path.startswith("support/"):
            continue
        opening = " ".join(header.read_text().split("#pragma once")[0].replace("//", " ").split())
        if "not a module" not in opening:
            unmarked.append(path)
    assert not unmarked, f"headers of helpers must say whose helper they are, and that they are not a module: {unmarked}"
