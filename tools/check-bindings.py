#!/usr/bin/env python3
"""Checks three rules of tolvar's C++ sources that no compiler checks.

1. Every Python-callable binding is made with the helpers of
   src/support/binding.hpp, which open the exit's call scope. A binding made
   any other way is refused unless EXEMPT_BINDINGS below names it, with its
   reason, under its file's path. What makes a binding:
   a nanobind def (`m.def`, `cls.def_prop_rw`, ...), a function object
   (`nb::cpp_function`, `nb::detail::func_create`, `PyCFunction_New`, ...), the
   scope's annotation used by hand, a CPython table or type (`PyMethodDef`,
   `PyGetSetDef`, `PyMemberDef`, `PyType_Slot`, `PyType_Spec`, `PyModuleDef`,
   `PyTypeObject`: any object of these types, not a pointer to one), a type
   slot (`Py_tp_call`, or a field such as `tp_call` written), and a
   descriptor made from a table (`PyDescr_NewMethod`, ...).
   A listed name exempts the binding it names, and no other: the table or
   type defined under that name (its type slots included), or the function
   object made of the function of that name (its first argument). The
   functions of ATTACHERS below may make descriptors: the tables they are
   given are judged where they are defined. A listed name that names no
   such binding is refused too.
2. Python text becomes C++ text only through src/support/text.hpp (and the
   rest of src/support/): a conversion made by hand elsewhere is refused.
3. A Python object kept in a variable of static storage (at namespace scope,
   or declared `static`) is held through support::ProcessLifetimeRef, which
   owns a reference for the life of the process: a raw `PyObject *` or
   `PyTypeObject *` there, or an `nb::handle`, borrows an object that
   finalization may free before tolvar's last use of it, and an
   `nb::object` would be released by a static destructor once the
   interpreter is gone. Only the names of STATIC_EXEMPT are let through.

The sources are read as a C++ tokenizer reads them: comments, string and
character literals (raw strings included) and digit separators are told
apart, so nothing in a comment or a literal counts, and nothing after one
hides.

    python tools/check-bindings.py [ROOT]

ROOT is the source tree's top (the directory holding src/), by default this
script's repository. Prints each offending line and exits 1 when there is one.
"""

import bisect
import re
import sys
from pathlib import Path

BINDING_HELPERS = "src/support/binding.hpp"
# Where the scope's annotation is defined: used anywhere else, it makes a
# binding by hand.
SCOPE_DEFINITION = "src/support/exit.hpp"
# The support functions that turn a C table into a descriptor of a type.
ATTACHERS = {
    "src/support/record.cpp": {"c_method"},
    "src/support/signature.cpp": {"add_descriptor"},
}

# The bindings made without binding.hpp's helpers, (file, {identifier}), each
# with its reason. Without those helpers a binding opens no call scope of the
# exit (src/support/exit.hpp) unless it opens its own.
EXEMPT_BINDINGS = [
    # Hand-written C methods that open their own scope. Publisher.publish,
    # whose argument handling costs less than nanobind's on the per-message
    # path, opens it first. Subscriber._on_sample and the nanobind function
    # Service._on_query open it only once their CallbackScope has let the
    # call in: a sample or query that comes once the exit has begun goes back
    # to Zenoh at once, and one in the exit's last steps must too; a scope
    # opened before that test would stop Zenoh's thread for good inside
    # Zenoh's callback, which the undeclaration waits for.
    ("src/api/publisher.cpp", {"g_publish_def"}),
    ("src/api/subscriber.cpp", {"g_on_sample_def"}),
    ("src/api/service.cpp", {"service_on_query"}),
    # The hand-written C getters of `__signature__` that nanobind's function
    # types gain open their own scope.
    ("src/support/signature.cpp", {"g_function_getset", "g_bound_getset"}),
    # Methods with no scope: Node.spin, spin_once and _spin_background, and
    # PeriodicExecutor._run. They sleep, or run user code, until their object
    # stops them or their time-out passes: a scope would make the exit wait
    # out its second for a spinning node or a running executor. Their frames
    # hold no handler that catches a forced unwind and no object to free, so
    # finalization may end their thread anywhere in them.
    ("src/patterns/node.cpp", {"kSpinMethods"}),
    ("src/utils/periodic_executor.cpp", {"g_run_def"}),
    # Zenoh's drop callback, run on a callback thread as that thread ends,
    # which is often in the exit's last steps: a scope would stop the thread
    # there for good, and the exit would wait out its second for that thread
    # to end. It only records the thread and counts it out.
    ("src/api/callback_threads.cpp", {"callback_thread_ending"}),
    # The exit itself, on the thread that finalizes, which the exit neither
    # stops nor waits for. Its argument, a capsule, runs the last steps as
    # atexit drops it (not a binding).
    ("src/support/exit.cpp", {"exit_guard"}),
    # The garbage collector's traverse and clear slots of the endpoint cores:
    # no Python code calls them.
    ("src/api/publisher.cpp", {"g_core_slots"}),
    ("src/api/subscriber.cpp", {"g_core_slots"}),
]

# Variables of static storage that may hold a raw pointer, with the reason.
STATIC_EXEMPT = {
    # the extension's module definition, which CPython's import takes from
    # PyInit_tolvar and keeps: not a reference tolvar owns
    "src/tolvar.cpp": {"tolvar_def"},
}
POINTER_TYPES = {"PyObject", "PyTypeObject"}
OBJECT_TYPES = {"handle", "object", "module_", "dict", "list", "tuple", "str", "bytes", "int_", "float_",
                "bool_", "capsule", "callable", "type_object"}
STORAGE_WORDS = {"static", "inline", "const", "constexpr", "constinit", "thread_local", "volatile", "extern"}

# What makes a Python-callable binding, token by token.
TABLE_TYPES = {"PyMethodDef", "PyGetSetDef", "PyMemberDef", "PyType_Slot", "PyType_Spec", "PyModuleDef",
               "PyTypeObject"}
FUNCTION_MAKERS = {"cpp_function", "cpp_function_def", "func_create", "nb_func_new",
                   "PyCFunction_New", "PyCFunction_NewEx", "PyCMethod_New", "PyInstanceMethod_New"}
DESCRIPTOR_MAKER = re.compile(r"PyDescr_New\w*")
SCOPE_ANNOTATIONS = {"call_guard", "exit_safe"}
SLOT_ID = re.compile(r"Py_(tp|nb|sq|mp|am|bf)_\w+")
SLOT_FIELD = re.compile(r"(tp|nb|sq|mp|am|bf)_\w+")
NANOBIND_DEF = re.compile(r"def(_\w+)?")
CV = {"const", "volatile"}

# Python text turned into C++ text (matched in a line of code, literals emptied).
CONVERSION = re.compile(
    r"\bPyUnicode_AsUTF8(AndSize)?\s*\("
    r"|\bPyUnicode_AsEncodedString\s*\("
    r"|\bPyObject_Str\s*\("
    r"|\bcast<\s*(std::string|std::string_view|const\s+char\s*\*)\s*>"
    r"|\bstr\s*\([^;]*\)\s*\.\s*c_str\s*\(")           # nb::str(x).c_str()
NB_STR_NAME = re.compile(r"\b(?:nb::)?str\s+(\w+)\s*[=({;]|<\s*(?:nb::)?str\s*>\s*\(")

IDENTIFIER = re.compile(r"[A-Za-z_]\w*")
PP_NUMBER = re.compile(r"\.?\d(?:[eEpP][+-]|'\w|[\w.])*")   # 1'000'000, 0x1p-3, 1e+9
LITERAL_PREFIXES = {"R", "u8R", "uR", "UR", "LR", "u8", "u", "U", "L"}
RAW_OPENING = re.compile(r'"([^()\\\s]{0,16})\(')
TOKEN = re.compile(r"[A-Za-z_]\w*|\.?\d(?:[eEpP][+-]|'\w|[\w.])*|\"\"|''"
                   r"|->|::|==|!=|<=|>=|&&|\|\||<<|>>|\+\+|--|[-+*/%&|^]=|\S")


def literal_end(text, start, raw):
    """The index just past the string or character literal whose opening
    quote is at `start`."""
    if raw:
        opening = RAW_OPENING.match(text, start)
        if opening:
            close = text.find(")" + opening.group(1) + '"', opening.end())
            return len(text) if close < 0 else close + len(opening.group(1)) + 2
    quote, i = text[start], start + 1
    while i < len(text):
        if text[i] == "\\":
            i += 2
        elif text[i] == quote:
            return i + 1
        elif text[i] == "\n":
            return i  # unterminated: it ends with its line
        else:
            i += 1
    return len(text)


def blank(text):
    """The source as code only: each comment a space, each literal its empty
    quotes; the newlines of both kept, so that lines keep their numbers."""
    out, i, n = [], 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            end = i
            while True:  # a backslash at its end continues a line comment
                end = text.find("\n", end)
                if end < 0:
                    end = n
                    break
                if text[end - 1] != "\\" and text[end - 2:end] != "\\\r":
                    break
                end += 1
        elif text.startswith("/*", i):
            end = text.find("*/", i + 2)
            end = n if end < 0 else end + 2
        elif c.isalpha() or c == "_":
            word = IDENTIFIER.match(text, i).group()
            after = i + len(word)
            if after < n and text[after] in "\"'" and word in LITERAL_PREFIXES:
                end = literal_end(text, after, word.endswith("R"))
                out.append(text[after] * 2 + "\n" * text.count("\n", after, end))
                i = end
            else:
                out.append(word)
                i = after
            continue
        elif c.isdigit() or (c == "." and text[i + 1:i + 2].isdigit()):
            number = PP_NUMBER.match(text, i).group()
            out.append(number)
            i += len(number)
            continue
        elif c in "\"'":
            end = literal_end(text, i, False)
            out.append(c * 2 + "\n" * text.count("\n", i, end))
            i = end
            continue
        else:
            out.append(c)
            i += 1
            continue
        out.append(" " + "\n" * text.count("\n", i, end))  # a comment
        i = end
    return "".join(out)


class Tokens:
    """The tokens of code made by blank(), each with its line number."""

    def __init__(self, code):
        starts = [0] + [m.end() for m in re.finditer("\n", code)]
        self.text, self.line = [], []
        for match in TOKEN.finditer(code):
            self.text.append(match.group())
            self.line.append(bisect.bisect_right(starts, match.start()))

    def __len__(self):
        return len(self.text)

    def at(self, i):
        return self.text[i] if 0 <= i < len(self.text) else ""

    def closing(self, i):
        """The index of the bracket that closes the one at `i`."""
        pairs = {"(": ")", "[": "]", "{": "}"}
        depth = 0
        for j in range(i, len(self.text)):
            if self.text[j] in pairs:
                depth += 1
            elif self.text[j] in pairs.values():
                depth -= 1
                if depth == 0:
                    return j
        return len(self.text) - 1

    def statement_end(self, i):
        """The index of the `;` that ends the statement holding `i`, brackets
        skipped."""
        j = i
        while j < len(self.text):
            if self.text[j] in "([{":
                j = self.closing(j)
            elif self.text[j] in (";", "}", ")", "]"):
                return j
            j += 1
        return len(self.text) - 1


def exempt_names():
    """{file: {identifier}} of EXEMPT_BINDINGS."""
    names = {}
    for path, identifiers in EXEMPT_BINDINGS:
        names.setdefault(path, set()).update(identifiers)
    return names


def declared_names(tokens, i, end):
    """The names that the declaration whose type is the token at `i` defines
    (before `end`, its `;`), or None when it defines a pointer or reference
    to that type."""
    j = i + 1
    while tokens.at(j) in CV:
        j += 1
    if tokens.at(j) in ("*", "&", "&&"):
        return None
    names = []
    expect_name = True
    while j < end:
        word = tokens.at(j)
        if expect_name and IDENTIFIER.fullmatch(word) and word not in CV:
            names.append(word)
        expect_name = word == ","
        j = tokens.closing(j) + 1 if word in "([{" and word else j + 1
    return names or [""]  # a temporary (`new PyMethodDef{...}`) names nothing


def first_argument(tokens, i):
    """The function that the call at `i` (`maker(&name, ...)`) is given first,
    or ""."""
    j = i + 1
    if tokens.at(j) != "(":
        return ""
    j += 1
    if tokens.at(j) == "&":
        j += 1
    name = ""
    while IDENTIFIER.fullmatch(tokens.at(j)):
        name = tokens.at(j)
        if tokens.at(j + 1) != "::":
            break
        j += 2
    return name if tokens.at(j + 1) in (",", ")") else ""


def function_bodies(tokens, names):
    """{name: (first, last)}: the token range of the body of each function of
    `names` that the file defines."""
    bodies = {}
    for i in range(len(tokens)):
        if tokens.text[i] in names and tokens.at(i + 1) == "(":
            j = tokens.closing(i + 1) + 1
            while tokens.at(j) in ("const", "noexcept", "override", "final"):
                j += 1
            if tokens.at(j) == "{":
                bodies[tokens.text[i]] = (j, tokens.closing(j))
    return bodies


def binding_problems(rel, tokens, exempt, attachers):
    """(lines of bindings made without the helpers, exempt names used)."""
    lines, used = set(), set()
    exempt_regions = []   # (first, last) tokens of definitions of exempt names
    bodies = function_bodies(tokens, attachers)
    inside = lambda i, regions: any(a <= i <= b for a, b in regions)
    for i, word in enumerate(tokens.text):
        if word in SCOPE_ANNOTATIONS:
            if rel != SCOPE_DEFINITION:
                lines.add(tokens.line[i])
        elif word in TABLE_TYPES:
            end = tokens.statement_end(i)
            names = declared_names(tokens, i, end)
            if names is None:
                continue
            if all(name in exempt for name in names):
                used.update(names)
                exempt_regions.append((i, end))
            else:
                lines.add(tokens.line[i])
        elif SLOT_ID.fullmatch(word) or (SLOT_FIELD.fullmatch(word) and tokens.at(i - 1) in (".", "->")
                                         and tokens.at(i + 1) == "="):
            if not inside(i, exempt_regions):
                lines.add(tokens.line[i])
        elif word in FUNCTION_MAKERS:
            name = first_argument(tokens, i)
            if name in exempt:
                used.add(name)
            else:
                lines.add(tokens.line[i])
        elif DESCRIPTOR_MAKER.fullmatch(word):
            if not inside(i, bodies.values()):
                lines.add(tokens.line[i])
        elif NANOBIND_DEF.fullmatch(word) and tokens.at(i - 1) in (".", "->") and tokens.at(i + 1) in ("(", "<"):
            lines.add(tokens.line[i])
    missing = sorted(set(attachers) - set(bodies))
    return lines, used, missing


def static_variable(tokens, i):
    """The name that the declaration starting at token `i` gives a variable
    holding a Python object without owning it for the process (see rule 3),
    or None."""
    j = i
    while tokens.at(j) in STORAGE_WORDS:
        j += 1
    if tokens.at(j) in POINTER_TYPES:
        j += 1
        while tokens.at(j) in CV:
            j += 1
        if tokens.at(j) != "*":
            return None
        j += 1
    elif tokens.at(j) in ("nb", "nanobind") and tokens.at(j + 1) == "::" and tokens.at(j + 2) in OBJECT_TYPES:
        j += 3
    else:
        return None
    while tokens.at(j) in CV:
        j += 1
    name = tokens.at(j)
    if not IDENTIFIER.fullmatch(name) or tokens.at(j + 1) not in ("=", ";", "[", "{", ","):
        return None  # a function, a parameter, or something else
    return name


def static_problems(tokens, exempt):
    """Lines declaring variables of static storage that hold Python objects
    other than through ProcessLifetimeRef."""
    lines = set()
    scopes = []          # for each open brace: True for a namespace or extern "C" block
    statement_start = True
    directive_line = None
    for i, word in enumerate(tokens.text):
        if tokens.line[i] == directive_line:
            continue
        if word == "#":  # a preprocessor line: skipped, and a statement starts after it
            directive_line = tokens.line[i]
            statement_start = True
            continue
        if word == ":" and tokens.at(i - 1) in ("public", "private", "protected"):
            statement_start = True
            continue
        if word == "{":
            before = tokens.at(i - 1)
            opens_namespace = (tokens.at(i - 2) == "namespace" or before == "namespace"
                               or (before == '""' and tokens.at(i - 2) == "extern")
                               or (tokens.at(i - 2) == "::" and "namespace" in tokens.text[max(0, i - 8):i]))
            scopes.append(opens_namespace)
            statement_start = True
            continue
        if word == "}":
            if scopes:
                scopes.pop()
            statement_start = True
            continue
        if word == ";":
            statement_start = True
            continue
        if not statement_start:
            continue
        statement_start = False
        at_namespace_scope = all(scopes)
        if not at_namespace_scope and word != "static":
            continue
        name = static_variable(tokens, i)
        if name and name not in exempt:
            lines.add(tokens.line[i])
    return lines


def nb_str_variables(lines):
    names = set()
    for line in lines:
        for match in NB_STR_NAME.finditer(line):
            if match.group(1):
                names.add(match.group(1))
    return names


def check(root):
    problems = []
    exempt = exempt_names()
    used = {rel: set() for rel in exempt}
    for path in sorted((root / "src").rglob("*.[ch]pp")):
        rel = path.relative_to(root).as_posix()
        source = path.read_text()
        source_lines = source.splitlines()
        code = blank(source)
        lines = code.splitlines()
        if rel != BINDING_HELPERS:
            found, used[rel], missing = binding_problems(rel, Tokens(code), exempt.get(rel, set()),
                                                         ATTACHERS.get(rel, set()))
            for number in sorted(found):
                problems.append(f"{rel}:{number}: binding made without support/binding.hpp: "
                                f"{source_lines[number - 1].strip()}")
            for name in missing:
                problems.append(f"tools/check-bindings.py: ATTACHERS names `{name}` in {rel}, "
                                f"which defines no such function")
        for number in sorted(static_problems(Tokens(code), STATIC_EXEMPT.get(rel, set()))):
            problems.append(f"{rel}:{number}: Python object held in a static other than by "
                            f"support::ProcessLifetimeRef: {source_lines[number - 1].strip()}")
        if not rel.startswith("src/support/"):
            str_vars = nb_str_variables(lines)
            str_c_str = re.compile(rf"\b({'|'.join(map(re.escape, str_vars))})\s*\.\s*c_str\s*\(") \
                if str_vars else None
            for i, line in enumerate(lines):
                if CONVERSION.search(line) or (str_c_str and str_c_str.search(line)):
                    problems.append(f"{rel}:{i + 1}: Python text converted without support/text.hpp: "
                                    f"{source_lines[i].strip()}")
    for rel, names in sorted(exempt.items()):
        for name in sorted(names - used.get(rel, set())):
            problems.append(f"tools/check-bindings.py: EXEMPT_BINDINGS names `{name}` in {rel}, "
                            f"which has no such binding")
    for rel in sorted(set(ATTACHERS) - set(used)):
        problems.append(f"tools/check-bindings.py: ATTACHERS names {rel}, which does not exist")
    return problems


def main():
    root = Path(sys.argv[1]).resolve() if len(sys.argv) > 1 else Path(__file__).resolve().parent.parent
    problems = check(root)
    for problem in problems:
        print(problem)
    if problems:
        print(f"{len(problems)} line(s) break the binding, text and static rules "
              f"(see the tops of {BINDING_HELPERS}, src/support/text.hpp and this tool)", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
