"""Rules of the C++ sources that hold by a check rather than by memory
(tools/check-bindings.py): every Python-callable binding opens the exit's call
scope unless the check lists it with its reason, Python text
becomes C++ text only through src/support/text.hpp, and a Python object kept
in a static is held for the life of the process (support::ProcessLifetimeRef).
And the layout a newcomer reads: src/ mirrors the module tree, and every other
file says it is none."""

import contextlib
import re
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
CHECK = Path("tools") / "check-bindings.py"


def run_check(root):
    """The check of the tree at `root`, run by that tree's copy of it."""
    result = subprocess.run([sys.executable, str(root / CHECK), str(root)], capture_output=True, text=True,
                            timeout=60)
    return result.returncode, result.stdout + result.stderr


def test_the_sources_keep_the_rules():
    code, output = run_check(ROOT)
    assert code == 0, output


ENV_VARS = "src/core/env_vars.cpp"
PUBLISHER = "src/api/publisher.cpp"

# Each line, added to a source file (at its end, or before the first line that
# holds the anchor), breaks one of the rules: (file, anchor, line).
BROKEN = {
    "bare module function": (ENV_VARS, None, 'm.def("bare", [] { return 1; });'),
    "bare class method": (ENV_VARS, None, 'nb::class_<int>(m, "Bare").def("bare", [](int &) {});'),
    "bare property": (ENV_VARS, None, 'cls.def_prop_ro("bare", [](int &) { return 1; });'),
    "bare function object": (ENV_VARS, None, 'nb::object bare = nb::cpp_function([] {});'),
    "nanobind's function maker": (ENV_VARS, None, 'nb::detail::func_create<false, true>([] {}, '
                                  '(void (*)()) nullptr, std::index_sequence<>{}, nb::name("bare"));'),
    "scope annotation by hand": (ENV_VARS, None, 'm.def("bare", [] {}, support::exit_safe);'),
    "C method table": (ENV_VARS, None, 'PyMethodDef g_bare_def = {"bare", nullptr, METH_NOARGS, nullptr};'),
    "C method table made at run time": (ENV_VARS, None, 'auto *bare = new PyMethodDef{"bare", nullptr, 0, nullptr};'),
    "type slot": (ENV_VARS, None, 'PyType_Slot g_bare_slots[] = {{Py_tp_repr, nullptr}, {0, nullptr}};'),
    "static type with tp_call": (ENV_VARS, None, 'static PyTypeObject g_bare_type = '
                                 '{PyVarObject_HEAD_INIT(nullptr, 0) .tp_name = "bare", .tp_call = bare_call};'),
    "tp_call set on a type": (ENV_VARS, None, 'Py_TYPE(m.ptr())->tp_call = bare_call;'),
    "method descriptor by hand": (PUBLISHER, 'ns["publish"] = s::c_method',
                                  'ns["bare"] = nb::steal(PyDescr_NewMethod(State::type, &g_publish_def));'),
    # Beside a listed binding, or after a literal or comment that a line-wise
    # reading gets wrong.
    "function object beside Publisher.publish's table": (PUBLISHER, "PyMethodDef g_publish_def",
                                                         'nb::object bare = nb::cpp_function([] {});'),
    "function object beside Node.spin's table": ("src/patterns/node.cpp", "PyMethodDef kSpinMethods",
                                                 'PyObject *bare = nb::cpp_function([] {}).release().ptr();'),
    "slot table beside a listed one": ("src/api/subscriber.cpp", "PyType_Slot g_core_slots",
                                       'PyType_Slot g_bare_slots[] = {{Py_tp_call, (void *) core_clear}, {0, nullptr}};'),
    "after a string holding //": (ENV_VARS, None, 'm.attr("url") = "tcp://127.0.0.1:7447"; m.def("bare", [] {});'),
    "after a quote in a character literal": (ENV_VARS, None, "char quote = '\"'; m.def(\"bare\", [] {}); char end = '\"';"),
    "after a raw string": (ENV_VARS, None, 'auto doc = R"(a "quoted" // text)"; m.def("bare", [] {});'),
    "after digit separators": (ENV_VARS, None, "long big = 1'000; m.def(\"bare\", [] {}); char c = 'x';"),
    "str() by hand": (ENV_VARS, None, 'PyObject *bare = PyObject_Str(m.ptr());'),
    "UTF-8 by hand": (ENV_VARS, None, 'const char *bare = PyUnicode_AsUTF8(m.ptr());'),
    "nb::str's c_str": (ENV_VARS, None, 'std::string bare(nb::str(m.attr("__name__")).c_str());'),
    "a named nb::str's c_str": (ENV_VARS, None, 'nb::str name = m.attr("__name__"); std::string bare(name.c_str());'),
    "nanobind's string cast": (ENV_VARS, None, 'auto bare = nb::cast<std::string>(m.attr("__name__"));'),
    # A Python object kept in a static other than by ProcessLifetimeRef.
    "borrowed module in a static": (ENV_VARS, None, 'PyObject *g_bare_module = nullptr;'),
    "handle in a static": (ENV_VARS, None, 'nb::handle g_bare_class;'),
    "object in a static": (ENV_VARS, None, 'static nb::object g_bare_value;'),
    "pointer in a function's static": (ENV_VARS, None, 'void bare_cache() { static PyObject *cached = nullptr; }'),
    "pointer in a class's static": (ENV_VARS, None, 'struct BareCache { static inline PyTypeObject *type = nullptr; };'),
}

# Lines that keep the rules: bindings named only in comments and literals, and
# pointers to tables and types, which make nothing.
KEPT = {
    "comment": '// m.def("bare", f); nb::cpp_function(f); PyMethodDef g_bare = {};',
    "block comment": '/* m.def("bare", f);\n   PyDescr_NewMethod(t, &d); */ int bare = 0;',
    "string": 'const char *bare = "m.def(\\"bare\\", f); Py_tp_call";',
    "raw string": 'auto bare = R"doc(m.def("bare", f); )" nb::cpp_function)doc";',
    "pointers and reads": 'void bare_reads(nb::module_ &m) { PyTypeObject *bare = Py_TYPE(m.ptr()); '
                          'PyMethodDef *none = nullptr; bool callable = bare->tp_call != nullptr; }',
    "a static held for the process": 'support::ProcessLifetimeRef g_kept;',
    "functions and locals": 'PyObject *bare_function(PyObject *self); '
                            'void bare_locals() { PyObject *local = nullptr; nb::object kept; }',
}


@pytest.fixture(scope="module")
def tree(tmp_path_factory):
    """A copy of the sources and of the check, which holds its list."""
    root = tmp_path_factory.mktemp("tree")
    shutil.copytree(ROOT / "src", root / "src")
    (root / CHECK).parent.mkdir()
    shutil.copy(ROOT / CHECK, root / CHECK)
    return root


@contextlib.contextmanager
def with_line(tree, rel, anchor, line):
    """The copy's `rel` with `line` added, at its end or before the first line
    that holds `anchor`, for the time of the block; yields the line's number."""
    original = (ROOT / rel).read_text()
    lines = original.splitlines()
    at = len(lines) if anchor is None else next(i for i, text in enumerate(lines) if anchor in text)
    (tree / rel).write_text("\n".join(lines[:at] + [line] + lines[at:]) + "\n")
    try:
        yield at + 1
    finally:
        (tree / rel).write_text(original)


@pytest.mark.parametrize("rel, anchor, line", BROKEN.values(), ids=BROKEN.keys())
def test_the_check_refuses_a_line_made_another_way(tree, rel, anchor, line):
    with with_line(tree, rel, anchor, line) as number:
        code, output = run_check(tree)
    assert code == 1
    assert f"{rel}:{number}:" in output, output


@pytest.mark.parametrize("line", KEPT.values(), ids=KEPT.keys())
def test_the_check_reads_past_comments_literals_and_pointers(tree, line):
    with with_line(tree, ENV_VARS, None, line):
        code, output = run_check(tree)
    assert code == 0, output


# A listed name must name a binding of its file, not a name that only occurs
# there: (file, text, replacement, what the output then names).
STALE = {
    "renamed in the list": ("tools/check-bindings.py", '{"exit_guard"}', '{"exit_guard_gone"}',
                            ["exit_guard_gone", "_tolvar_exit_guard"]),
    "renamed at its definition": ("src/utils/periodic_executor.cpp", "PyMethodDef g_run_def ",
                                  "PyMethodDef g_run_def_gone ", ["`g_run_def`", "g_run_def_gone"]),
}


@pytest.mark.parametrize("rel, text, replacement, named", STALE.values(), ids=STALE.keys())
def test_a_listed_binding_must_exist(tree, rel, text, replacement, named):
    original = (tree / rel).read_text()
    assert text in original
    (tree / rel).write_text(original.replace(text, replacement))
    try:
        code, output = run_check(tree)
    finally:
        (tree / rel).write_text(original)
    assert code == 1
    assert all(name in output for name in named), output


def module_table():
    """{dotted name: whether it is a package} from the table of src/tolvar.cpp."""
    text = (ROOT / "src" / "tolvar.cpp").read_text()
    return {name: package == "true"
            for name, package in re.findall(r'\{"(tolvar(?:\.\w+)+)", [\w:]+, (true|false)\}', text)}


def source_path(name, package):
    """src/'s path of a module, without its suffix: tolvar.api.publisher is
    api/publisher, the package tolvar.api is api/package."""
    return name.split(".", 1)[1].replace(".", "/") + ("/package" if package else "")


def test_a_module_is_its_line_in_the_table_and_the_files_it_names():
    # What the comment above the table says adding a module takes, each
    # checked against the table, so that no count needs to be kept by hand.
    table = module_table()
    assert set(table) == {name for name in sys.modules if name.startswith("tolvar.")}
    entry = (ROOT / "src" / "tolvar.cpp").read_text()
    stubs = ROOT / "stubs" / "tolvar-stubs"
    readme = (ROOT / "README.md").read_text().split("## Modules and their names", 1)[1].split("\n## ", 1)[0]
    missing = []
    for name, package in table.items():
        path = source_path(name, package)
        stub = name.split(".", 1)[1].replace(".", "/") + ("/__init__.pyi" if package else ".pyi")
        for needed, there in [(f"src/{path}.cpp", (ROOT / "src" / f"{path}.cpp").is_file()),
                              (f"src/{path}.hpp", (ROOT / "src" / f"{path}.hpp").is_file()),
                              (f'#include "{path}.hpp"', f'#include "{path}.hpp"' in entry),
                              (f"stubs/tolvar-stubs/{stub}", (stubs / stub).is_file())]:
            if not there:
                missing.append(needed)
    assert not missing, missing
    rows = re.findall(r"^\| `(tolvar[\w.]*)` \|", readme, flags=re.M)
    assert sorted(rows) == sorted(["tolvar", *table]), "the README's table of modules"


def test_helpers_say_they_are_not_modules():
    modules = {source_path(name, package) for name, package in module_table().items()}
    unmarked = []
    for header in (ROOT / "src").rglob("*.hpp"):
        path = header.relative_to(ROOT / "src").with_suffix("").as_posix()
        if path in modules or path.startswith("support/"):
            continue
        opening = " ".join(header.read_text().split("#pragma once")[0].replace("//", " ").split())
        if "not a module" not in opening:
            unmarked.append(path)
    assert not unmarked, f"headers of helpers must say whose helper they are, and that they are not a module: {unmarked}"
