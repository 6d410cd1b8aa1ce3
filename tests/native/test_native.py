"""The native layer's rules, through a test-only module that declares one function per rule."""

import gc
import importlib.util
import inspect
import random
import subprocess
import sys
import types
import weakref

import pytest

from tests.native import nativecheck as nc


def test_exact_types_accept_exact_and_none_where_default_is_none():
    assert nc.exact("s") == ("s", None, 3, None, (1, 2), None)
    assert nc.exact("s", b"x", 5, [1], (), {}) == ("s", b"x", 5, [1], (), {})


class Sub(str):
    pass


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"s": Sub("x")}, "Argument 's' has incorrect type (expected str, got Sub)"),
        ({"s": None}, "Argument 's' has incorrect type (expected str, got NoneType)"),
        ({"s": "x", "b": bytearray(b"x")}, "Argument 'b' has incorrect type (expected bytes, got bytearray)"),
        ({"s": "x", "i": True}, "Argument 'i' has incorrect type (expected int, got bool)"),
        ({"s": "x", "i": None}, "Argument 'i' has incorrect type (expected int, got NoneType)"),
        ({"s": "x", "i": 2.0}, "Argument 'i' has incorrect type (expected int, got float)"),
        ({"s": "x", "t": [1]}, "Argument 't' has incorrect type (expected tuple, got list)"),
        ({"s": "x", "t": None}, "Argument 't' has incorrect type (expected tuple, got NoneType)"),
        ({"s": "x", "l": (1,)}, "Argument 'l' has incorrect type (expected list, got tuple)"),
    ],
)
def test_exact_type_refusals(kwargs, message):
    with pytest.raises(TypeError) as info:
        nc.exact(**kwargs)
    assert str(info.value) == message


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: nc.exact(), "exact() missing 1 required positional argument: 's'"),
        (
            lambda: nc.exact("a", None, 1, None, (), None, 7),
            "exact() takes from 1 to 6 positional arguments but 7 were given",
        ),
        (lambda: nc.exact("a", z=1), "exact() got an unexpected keyword argument 'z'"),
        (lambda: nc.exact("a", s="b"), "exact() got multiple values for argument 's'"),
        (lambda: nc.order(), "order() missing 2 required positional arguments: 'n' and 'x'"),
        (lambda: nc.call_global(), "call_global() missing 1 required positional argument: 'name'"),
        (lambda: nc.Box(1, 2), "Box.__init__() takes from 1 to 2 positional arguments but 3 were given"),
    ],
)
def test_arity_and_keyword_errors(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message


# Python functions declared like the native ones: the interpreter's own binding errors are the reference.
def exact(s, b=None, i=3, l=None, t=(1, 2), d=None):  # noqa: E741  (the native twin's names)
    pass


def order(n, x, y=0.5, flag=False):
    pass


def star(a, *args, k=1, **kwargs):
    pass


def keywords(image, crop_size=512, max_num=0, *, model_path, metric="default"):
    pass


def interrupt():
    pass


class Box:
    def __init__(self, value=0):
        pass

    def get(self):
        pass


TWINS = types.SimpleNamespace(
    exact=exact, order=order, star=star, keywords=keywords, interrupt=interrupt, Box=Box
)


@pytest.mark.parametrize(
    "call",
    [
        # Keywords are bound before the positional count is checked.
        lambda ns: ns.exact("a", None, 1, None, (), None, 7, z=1),
        lambda ns: ns.exact("a", None, 1, None, (), None, 7, s="b"),
        lambda ns: ns.exact("a", ss=1),
        lambda ns: ns.order(flag=1),
        lambda ns: ns.keywords(),
        lambda ns: ns.keywords(1),
        lambda ns: ns.keywords(1, 2, 3, 4),
        lambda ns: ns.keywords(1, 2, 3, 4, model_path="m"),
        lambda ns: ns.keywords(1, 2, 3, 4, model_path="m", metric="x"),
        lambda ns: ns.keywords(1, 2, crop_size=3),
        lambda ns: ns.keywords(1, model_pth="m"),
        lambda ns: ns.keywords(1, Crop_Size=1),
        lambda ns: ns.keywords(1, maxnum=1, model_path="m"),
        lambda ns: ns.keywords(1, é=1),
        lambda ns: ns.keywords(1, **{"\ud800": 1}),
        lambda ns: ns.star(),
        lambda ns: ns.star(1, a=2),
        lambda ns: ns.interrupt(1),
        lambda ns: ns.Box(1, 2),
        lambda ns: ns.Box(valu=1),
        lambda ns: ns.Box(1).get(2),
    ],
)
def test_binding_errors_read_like_the_interpreter(call):
    with pytest.raises(TypeError) as want:
        call(TWINS)
    with pytest.raises(TypeError) as got:
        call(nc)
    assert str(got.value) == str(want.value)


def test_keyword_suggestions_read_like_the_interpreter():
    names = ["image", "crop_size", "max_num", "model_path", "metric"]
    letters = "abcdefghijklmnopqrstuvwxyz_ACMPS0é"
    rng = random.Random(5)
    for _ in range(1500):
        word = list(rng.choice(names))
        for _ in range(rng.randint(1, 4)):
            at = rng.randrange(len(word) + 1)
            edit = rng.randrange(3)
            if edit == 0 and at < len(word):
                del word[at]
            elif edit == 1:
                word.insert(at, rng.choice(letters))
            elif at < len(word):
                word[at] = word[at].swapcase()
        key = "".join(word)
        if key in names or not key:
            continue
        with pytest.raises(TypeError) as want:
            keywords(1, **{key: 1})
        with pytest.raises(TypeError) as got:
            nc.keywords(1, **{key: 1})
        assert str(got.value) == str(want.value)


def test_arguments_keep_their_reference_counts():
    x = object()
    calls = [
        lambda: nc.star(x, x, k=1, z=x),
        lambda: nc.star(x, a=x),
        lambda: nc.keywords(x, model_path=x),
        lambda: nc.keywords(x, x, x, x, model_path=x),
        lambda: nc.keywords(x, zz=x),
        lambda: nc.exact(x),
        lambda: nc.order(1, x),
        lambda: nc.wrap(lambda: x),
    ]
    for call in calls:
        before = sys.getrefcount(x)
        for _ in range(20):
            try:
                call()
            except TypeError:
                pass
        assert sys.getrefcount(x) == before


@pytest.mark.parametrize(
    "kind, message",
    [
        ("default order", "f: parameter without a default after one with a default"),
        ("duplicate", "f: duplicate parameter a"),
        ("after **", "f: parameter after **kw"),
        ("two *", "f: a second *args"),
        ("positional after *", "f: positional parameter after *"),
        ("too many", "f: too many parameters"),
    ],
)
def test_declarations_the_interpreter_would_refuse(kind, message):
    with pytest.raises(RuntimeError) as info:
        nc.declare(kind)
    assert str(info.value) == message


def test_function_type_makes_no_bare_instances():
    with pytest.raises(TypeError):
        type(nc.exact)()


def test_binding_order_arity_then_reals_then_exact_types():
    # A wrong int and a wrong real: the real conversion fails first.
    with pytest.raises(TypeError, match="must be real number, not str"):
        nc.order(True, "x")
    # Arity beats both.
    with pytest.raises(TypeError, match="takes from 2 to 4"):
        nc.order(True, "x", 1, 2, 3)
    with pytest.raises(TypeError, match="expected int, got bool"):
        nc.order(True, 1.0)


def test_real_and_truth_conversions():
    class Real:
        def __float__(self):
            return 2.5

    class Falsy:
        def __bool__(self):
            return False

    assert nc.order(1, 3) == (1, 3.0, 0.5, False)
    assert nc.order(1, Real(), True, [0]) == (1, 2.5, 1.0, True)
    assert nc.order(1, 1, flag=Falsy())[3] is False

    class Failing:
        def __bool__(self):
            raise ZeroDivisionError("bool")

    # the truth value is taken when the body asks for it, after the whole binding
    with pytest.raises(TypeError, match="expected int, got bool"):
        nc.order(True, 1.0, flag=Failing())
    with pytest.raises(ZeroDivisionError, match="bool"):
        nc.order(1, 1.0, flag=Failing())
    import numpy as np

    assert nc.order(1, np.float32(0.25))[1] == 0.25


def test_varargs_and_varkw():
    assert nc.star(1) == (1, (), 1, {})
    assert nc.star(1, 2, 3, k=4, z=5) == (1, (2, 3), 4, {"z": 5})
    assert nc.star(1, args=2, kwargs=3) == (1, (), 1, {"args": 2, "kwargs": 3})
    with pytest.raises(TypeError, match="Argument 'k' has incorrect type"):
        nc.star(1, k="x")


def test_function_attributes_and_signature():
    f = nc.exact
    assert f.__name__ == "exact" and f.__qualname__ == "exact"
    assert f.__module__ == "tests.native.nativecheck"
    assert f.__doc__ == "Exact types."
    assert f.__defaults__ == (None, 3, None, (1, 2), None)
    assert f.__kwdefaults__ is None
    assert f.__annotations__ == {
        "s": "str",
        "b": "bytes",
        "i": "int",
        "l": "list",
        "t": "tuple",
        "d": "dict",
        "return": "str",
    }
    assert str(inspect.signature(f)) == (
        "(s: 'str', b: 'bytes' = None, i: 'int' = 3, l: 'list' = None, t: 'tuple' = (1, 2), "
        "d: 'dict' = None) -> 'str'"
    )
    assert str(inspect.signature(nc.star)) == "(a, *args, k: 'int' = 1, **kwargs)"
    assert nc.star.__kwdefaults__ == {"k": 1}
    assert nc.order.__doc__ is None
    f.custom = 1
    assert f.__dict__["custom"] == 1
    assert repr(f).startswith("<function exact at ")


def test_class_is_plain_and_methods_bind():
    box = nc.Box(5)
    assert type(nc.Box) is type and nc.Box.__bases__ == (object,)
    assert nc.Box.__module__ == "tests.native.nativecheck" and nc.Box.__doc__ == "A box."
    assert box.get() == 5 and box.__dict__ == {"value": 5}
    assert nc.Box.get(box) == 5
    assert box.get.__self__ is box
    assert nc.Box.get.__qualname__ == "Box.get"
    assert str(inspect.signature(nc.Box)) == "(value: 'int' = 0) -> 'None'"
    assert str(inspect.signature(box.get)) == "() -> 'int'"


def test_globals_are_looked_up_at_call_time(monkeypatch):
    monkeypatch.setattr(nc, "late", lambda: "rebound", raising=False)
    assert nc.call_global("late") == "rebound"
    assert nc.call_global("list") == []  # builtins after the module
    with pytest.raises(NameError, match="name 'nowhere' is not defined"):
        nc.call_global("nowhere")


def test_imports_in_the_module_body():
    assert nc.VALUE == 42 and nc.ALIAS == 42
    import os.path

    assert nc.osp is os.path


def test_assertions_follow_debug():
    assert nc.checked(True) == "passed"
    with pytest.raises(AssertionError, match="^not ok$"):
        nc.checked(False)
    code = "from tests.native import nativecheck as nc; print(nc.checked(False))"
    out = subprocess.run(
        [sys.executable, "-O", "-c", code], capture_output=True, text=True, env=_env(), check=False
    )
    assert out.stdout.strip() == "passed", out.stderr


def test_printing_goes_through_print(capsys):
    nc.printed("héllo ✅")
    out = capsys.readouterr()
    assert out.out == "héllo ✅ 1\n" and out.err == "err\n"


def test_error_helpers():
    def boom():
        raise KeyError("k")

    with pytest.raises(KeyError) as info:
        nc.reraise(boom)
    assert info.traceback[-1].name == "boom"  # the same object, its traceback kept
    with pytest.raises(RuntimeError, match="wrapped: 'k'") as info:
        nc.wrap(boom)
    assert isinstance(info.value.__context__, KeyError) and info.value.__cause__ is None
    assert info.value.__context__.__traceback__.tb_frame.f_code.co_name == "boom"
    # Also while the caller is handling an exception of its own: the caught error stays the context.
    try:
        raise ValueError("outer")
    except ValueError:
        with pytest.raises(RuntimeError) as info:
            nc.wrap(boom)
    assert isinstance(info.value.__context__, KeyError)
    assert isinstance(info.value.__context__.__context__, ValueError)

    # A text with a lone surrogate (an undecodable file name) is still reported, escaped.
    def undecodable():
        raise FileNotFoundError(2, "\udcff")

    with pytest.raises(RuntimeError) as info:
        nc.wrap(undecodable)
    assert str(info.value) == "wrapped: [Errno 2] \\udcff"
    with pytest.raises(KeyboardInterrupt) as info:
        nc.interrupt()
    assert info.value.args == ()
    with pytest.raises(RuntimeError, match="from C\\+\\+"):
        nc.cpp_error()
    with pytest.raises(RuntimeError, match="^unknown C\\+\\+ exception$"):
        nc.odd_error()


def test_files_through_open(tmp_path):
    path = tmp_path / "f.bin"
    nc.write(str(path), b"\x00\x01")
    assert nc.read(path) == b"\x00\x01"
    with pytest.raises(FileNotFoundError):
        nc.read(str(tmp_path / "missing"))


def _env():
    import os

    from tests.conftest import ROOT

    env = dict(os.environ)
    paths = [ROOT, ROOT / "src"] + ([] if os.environ.get("BRIMLET_GPU") == "1" else [ROOT / "standins"])
    env["PYTHONPATH"] = os.pathsep.join(map(str, paths))
    return env


def test_failed_body_leaves_no_module_and_runs_again():
    code = (
        "import os, sys\n"
        "os.environ['NATIVECHECK_MODE'] = 'fail'\n"
        "try:\n"
        "    import tests.native.nativecheck\n"
        "except RuntimeError as e:\n"
        "    print('failed', e)\n"
        "print('tests.native.nativecheck' in sys.modules)\n"
        "os.environ['NATIVECHECK_MODE'] = ''\n"
        "import tests.native.nativecheck as nc\n"
        "print(nc.Box(2).get())\n"
    )
    out = subprocess.run(
        [sys.executable, "-c", code], capture_output=True, text=True, env=_env(), check=False
    )
    assert out.stdout.split("\n")[:3] == ["failed body failed", "False", "2"], out.stderr


@pytest.fixture
def fresh(monkeypatch):
    """Runs the module body again into a new module object that sys.modules does not hold."""

    def load(mode=""):
        monkeypatch.setenv("NATIVECHECK_MODE", mode)
        spec = importlib.util.find_spec("tests.native.nativecheck")
        module = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(module)
        return module

    return load


def test_missing_import_name_reads_like_the_interpreter(fresh):
    with pytest.raises(ImportError) as got:
        fresh("missing")
    with pytest.raises(ImportError) as want:
        from tests.native.helper import MISSING  # noqa: F401
    assert str(got.value) == str(want.value)
    assert (got.value.name, got.value.path) == (want.value.name, want.value.path)


def test_imported_submodule_found_in_sys_modules(fresh, monkeypatch):
    # As during a circular import: the submodule is loaded but not yet an attribute of its package.
    ghost = types.ModuleType("tests.native.ghost")
    monkeypatch.setitem(sys.modules, "tests.native.ghost", ghost)
    assert fresh("ghost").ghost is ghost


def test_functions_and_their_module_are_collected(fresh):
    # Box's methods hold the module namespace, which holds Box: a cycle only the collector can free.
    module = fresh()
    box = weakref.ref(module.Box)
    assert module.Box(3).get() == 3
    del module
    gc.collect()
    assert box() is None
