#!/usr/bin/env python3
"""Checks two rules of tolvar's C++ sources that no compiler checks.

1. Every Python-callable binding is made with the helpers of
   src/support/binding.hpp, which open the exit's call scope. A binding made
   any other way (a bare nanobind def or cpp_function, a CPython method or
   getter table, a type slot) is refused unless src/support/exit.hpp names it
   in the list at its top, as `identifier` after its file's path.
2. Python text becomes C++ text only through src/support/text.hpp (and the
   rest of src/support/): a conversion made by hand elsewhere is refused.

    python tools/check-bindings.py [ROOT]

ROOT is the source tree's top (the directory holding src/), by default this
script's repository. Prints each offending line and exits 1 when there is one.
"""

import re
import sys
from pathlib import Path

BINDING_HELPERS = "src/support/binding.hpp"
EXEMPTIONS = "src/support/exit.hpp"

# What makes a Python-callable binding.
BINDING = re.compile(
    r"\.def(_\w+)?\s*\("                               # nanobind: m.def, cls.def, def_prop_rw, def_static ...
    r"|\bcpp_function(_def)?\s*\("                     # nanobind: a free-standing function object
    r"|\b(call_guard|exit_safe)\b"                     # the scope's annotation, used by hand
    r"|\bPy(MethodDef|GetSetDef|MemberDef)\s+\w+\s*(\[\s*\])?\s*="  # CPython: a method or getter table
    r"|\bPy(CFunction|CMethod|InstanceMethod)_New"     # CPython: a function object
    r"|\bPy_(tp|nb|sq|mp|am|bf)_\w+")                  # CPython: a type slot

# Python text turned into C++ text.
CONVERSION = re.compile(
    r"\bPyUnicode_AsUTF8(AndSize)?\s*\("
    r"|\bPyUnicode_AsEncodedString\s*\("
    r"|\bPyObject_Str\s*\("
    r"|\bcast<\s*(std::string|std::string_view|const\s+char\s*\*)\s*>"
    r"|\bstr\s*\([^;]*\)\s*\.\s*c_str\s*\(")           # nb::str(x).c_str()
NB_STR_NAME = re.compile(r"\b(?:nb::)?str\s+(\w+)\s*[=({;]|<\s*(?:nb::)?str\s*>\s*\(")
CODE_COMMENT = re.compile(r"//.*$")


def exempt_names(root):
    """{file: {identifier}} from the list at the top of exit.hpp, where a
    binding is named as its file's path followed by its `identifier`:
    "src/a.cpp `x`", "src/a.cpp `x` and `y`", "src/a.cpp and src/b.cpp `x`"."""
    comment = []
    for line in (root / EXEMPTIONS).read_text().splitlines():
        if not line.startswith("//"):
            break  # the list is in the file's opening comment
        comment.append(line[2:])
    names = {}
    paths, named = [], False
    for token in re.findall(r"src/[\w/]+\.[ch]pp|`\w+`|[^\s`]+", " ".join(comment)):
        if token.startswith("src/"):
            if named:
                paths, named = [], False
            paths.append(token)
        elif token.startswith("`") and paths:
            named = True
            for path in paths:
                names.setdefault(path, set()).add(token.strip("`"))
        elif token not in ("and", ","):
            paths, named = [], False
    return names


def code_lines(path):
    """The file's lines without // comments (block comments are not used)."""
    return [CODE_COMMENT.sub("", line) for line in path.read_text().splitlines()]


def nb_str_variables(lines):
    names = set()
    for line in lines:
        for match in NB_STR_NAME.finditer(line):
            if match.group(1):
                names.add(match.group(1))
    return names


def check(root):
    problems = []
    exempt = exempt_names(root)
    for rel, names in sorted(exempt.items()):
        path = root / rel
        text = path.read_text() if path.exists() else ""
        for name in sorted(names):
            if not re.search(rf"\b{name}\b", text):
                problems.append(f"{EXEMPTIONS}: names `{name}` in {rel}, which has no such binding")
    for path in sorted((root / "src").rglob("*.[ch]pp")):
        rel = path.relative_to(root).as_posix()
        lines = code_lines(path)
        if rel != BINDING_HELPERS and not (rel == EXEMPTIONS):
            allowed = exempt.get(rel, set())
            for i, line in enumerate(lines):
                if not BINDING.search(line):
                    continue
                # A listed binding names its identifier within its statement.
                near = " ".join(lines[max(0, i - 1):i + 4])
                if not any(re.search(rf"\b{re.escape(n)}\b", near) for n in allowed):
                    problems.append(f"{rel}:{i + 1}: binding made without support/binding.hpp: "
                                    f"{line.strip()}")
        if not rel.startswith("src/support/"):
            str_vars = nb_str_variables(lines)
            str_c_str = re.compile(rf"\b({'|'.join(map(re.escape, str_vars))})\s*\.\s*c_str\s*\(") \
                if str_vars else None
            for i, line in enumerate(lines):
                if CONVERSION.search(line) or (str_c_str and str_c_str.search(line)):
                    problems.append(f"{rel}:{i + 1}: Python text converted without support/text.hpp: "
                                    f"{line.strip()}")
    return problems


def main():
    root = Path(sys.argv[1]).resolve() if len(sys.argv) > 1 else Path(__file__).resolve().parent.parent
    problems = check(root)
    for problem in problems:
        print(problem)
    if problems:
        print(f"{len(problems)} line(s) break the binding and text rules "
              f"(see the tops of {EXEMPTIONS} and src/support/text.hpp)", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
