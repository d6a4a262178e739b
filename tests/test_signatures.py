"""inspect.signature on every public callable of every module, and the
parameters it reports against those of the installed stubs, so that the two
cannot drift apart: functions, classes, their methods, the dataclass records'
fields and the enumerations' members."""

import ast
import dataclasses
import enum
import importlib.metadata
import inspect
import sys

import pytest

import tolvar

MODULES = sorted(name for name in sys.modules if name == "tolvar" or name.startswith("tolvar."))
LIFECYCLE = ("__init__", "__enter__", "__exit__")


def stub_tree():
    """{module name: the parsed stub} of the stubs installed with the package."""
    trees = {}
    for file in importlib.metadata.files("tolvar"):
        if file.parts[0] == "tolvar-stubs" and file.suffix == ".pyi":
            parts = ["tolvar", *file.parts[1:]]
            parts[-1] = parts[-1][: -len(".pyi")]
            if parts[-1] == "__init__":
                parts.pop()
            trees[".".join(parts)] = ast.parse(file.locate().read_text())
    return trees


STUBS = stub_tree()


def definitions(body):
    """{name: [FunctionDef..., overloads included] or ClassDef} of a stub body."""
    found = {}
    for node in body:
        if isinstance(node, ast.FunctionDef):
            found.setdefault(node.name, []).append(node)
        elif isinstance(node, ast.ClassDef):
            found[node.name] = node
    return found


def public_callables():
    """(module, qualified name, runtime object, stub definition or None) of every
    public function, class and method, each at the module that defines it."""
    for module_name in MODULES:
        module = sys.modules[module_name]
        stub = definitions(STUBS[module_name].body)
        for name, obj in vars(module).items():
            if name.startswith("_") or getattr(obj, "__module__", None) != module_name:
                continue
            if isinstance(obj, type):
                yield module_name, name, obj, stub.get(name)
                members = definitions(stub[name].body) if name in stub else {}
                for attr, member in vars(obj).items():
                    if (attr.startswith("_") and attr not in LIFECYCLE) or isinstance(member, property):
                        continue
                    if attr == "__init__" and dataclasses.is_dataclass(obj):
                        continue  # generated from the fields, which the record test compares
                    if callable(member) or isinstance(member, (classmethod, staticmethod)):
                        yield module_name, f"{name}.{attr}", member, members.get(attr)
            elif callable(obj):
                yield module_name, name, obj, stub.get(name)


CALLABLES = list(public_callables())


def runtime_parameters(obj):
    """(name, kind, has default) of each parameter, `self` and `cls` included."""
    if isinstance(obj, (classmethod, staticmethod)):
        obj = obj.__func__
    signature = inspect.signature(obj)
    kinds = {
        inspect.Parameter.POSITIONAL_ONLY: "positional",
        inspect.Parameter.POSITIONAL_OR_KEYWORD: "positional",
        inspect.Parameter.VAR_POSITIONAL: "*",
        inspect.Parameter.KEYWORD_ONLY: "keyword",
        inspect.Parameter.VAR_KEYWORD: "**",
    }
    return [(p.name, kinds[p.kind], p.default is not p.empty) for p in signature.parameters.values()]


def stub_parameters(function):
    args = function.args
    positional = args.posonlyargs + args.args
    first_default = len(positional) - len(args.defaults)
    params = [(a.arg, "positional", i >= first_default) for i, a in enumerate(positional)]
    if args.vararg:
        params.append((args.vararg.arg, "*", False))
    params += [(a.arg, "keyword", d is not None) for a, d in zip(args.kwonlyargs, args.kw_defaults)]
    if args.kwarg:
        params.append((args.kwarg.arg, "**", False))
    return params


def test_every_module_has_a_stub():
    assert len(MODULES) == 31
    assert sorted(STUBS) == MODULES


@pytest.mark.parametrize("module, name, obj, stub", CALLABLES, ids=[f"{m}.{n}" for m, n, _, _ in CALLABLES])
def test_signature_matches_the_stub(module, name, obj, stub):
    assert stub is not None, f"{module}.{name} has no stub"
    if isinstance(obj, type):
        inspect.signature(obj)  # a class answers with its constructor's parameters
        return
    runtime = runtime_parameters(obj)
    # A forwarder that hands every argument on to another method; its stub
    # spells out the target's parameters.
    if [kind for _, kind, _ in runtime] == ["positional", "*", "**"]:
        return
    # Overloads in a stub narrow one signature: its parameters are the widest
    # overload's, and a parameter has a default where any overload may leave it out.
    overloads = [stub_parameters(f) for f in stub]
    widest = max(overloads, key=len)
    merged = [(name, kind, any(len(o) <= i or o[i][2] for o in overloads))
              for i, (name, kind, _) in enumerate(widest)]
    assert runtime == merged


def stub_class(module, name):
    return definitions(STUBS[module].body)[name]


RECORDS = [(m, n, o) for m, n, o, _ in CALLABLES if dataclasses.is_dataclass(o)]
ENUMS = [(m, n, o) for m, n, o, _ in CALLABLES if isinstance(o, enum.EnumType)]


@pytest.mark.parametrize("module, name, record", RECORDS, ids=[n for _, n, _ in RECORDS])
def test_record_fields_match_the_stub(module, name, record):
    stub = stub_class(module, name)
    fields = [(node.target.id, node.value is not None) for node in stub.body
              if isinstance(node, ast.AnnAssign)]
    runtime = [(f.name, f.default is not dataclasses.MISSING or f.default_factory is not dataclasses.MISSING)
               for f in dataclasses.fields(record)]
    assert runtime == fields
    # The defaults a stub states as values are the runtime's.
    for node in stub.body:
        if isinstance(node, ast.AnnAssign) and isinstance(node.value, ast.Constant) and node.value.value is not ...:
            default = next(f.default for f in dataclasses.fields(record) if f.name == node.target.id)
            assert default == node.value.value, node.target.id


@pytest.mark.parametrize("module, name, enumeration", ENUMS, ids=[n for _, n, _ in ENUMS])
def test_enumeration_members_match_the_stub(module, name, enumeration):
    stub = stub_class(module, name)
    members = [(node.targets[0].id, node.value.value) for node in stub.body
               if isinstance(node, ast.Assign) and isinstance(node.value, ast.Constant)]
    assert [(m.name, m.value) for m in enumeration] == members


def test_the_walk_reaches_the_interface():
    # Guards the walk itself: these are found at their homes, with parameters.
    names = {f"{m}.{n}" for m, n, _, _ in CALLABLES}
    for expected in ("tolvar.api.convenience.publish", "tolvar.api.publisher.Publisher",
                     "tolvar.api.publisher.Publisher.publish", "tolvar.api.publisher.Publisher.__init__",
                     "tolvar.patterns.manager.TopicConfig", "tolvar.utils.rate_limiter.RateLimiter.sleep",
                     "tolvar.core.config.ZenohConfig.from_file", "tolvar.serialization.base.serialize_auto"):
        assert expected in names
    assert str(inspect.signature(tolvar.publish)) == "(topic, message, config=None, serializer=<UNSET>)"
    assert str(inspect.signature(tolvar.Publisher)) == (
        "(topic, session=None, serializer=<UNSET>, config=None, qos=None)")
    assert str(inspect.signature(tolvar.RateLimiter(10).acquire)) == "(blocking=True, timeout=None)"
    assert str(inspect.signature(tolvar.ZenohConfig.default_client)) == "(router_endpoint='tcp/localhost:7447')"
    assert len(RECORDS) == 3 and len(ENUMS) == 1
