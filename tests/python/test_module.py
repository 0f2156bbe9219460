"""The module's surface: argument binding and types, attributes, start-up, and the hand-over to json."""
import collections
import inspect as pyinspect
import json
import pathlib
import sys
import textwrap
import types

import numpy
import pytest

from conftest import run_python


@pytest.fixture
def deck(tmp_path):
    p = tmp_path / "m.inp"
    p.write_text("*Heading\nT\n")
    return str(p)


# --- binding ---------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "call",
    [
        lambda kv, d: kv.inspect(),
        lambda kv, d: kv.inspect(d, "auto", False, False, False),
        lambda kv, d: kv.inspect(d, fmt="auto"),
        lambda kv, d: kv.inspect(d, path=d),
        lambda kv, d: kv.inspect(d, "auto", format="auto"),
        lambda kv, d: kv.inspect(format="auto"),
        lambda kv, d: kv.scan(),
        lambda kv, d: kv.scan([d], True, False, False, False),
        lambda kv, d: kv.scan([d], recurse=True),
        lambda kv, d: kv.scan([d], paths=[d]),
        lambda kv, d: kv.scan([d], True, recursive=True),
        lambda kv, d: kv.scan(recursive=True),
    ],
    ids=[
        "inspect-none", "inspect-too-many", "inspect-unknown-kw", "inspect-path-twice",
        "inspect-format-twice", "inspect-missing-path", "scan-none", "scan-too-many", "scan-unknown-kw",
        "scan-paths-twice", "scan-recursive-twice", "scan-missing-paths",
    ],
)
def test_bad_binding_is_type_error(kv, deck, call):
    with pytest.raises(TypeError):
        call(kv, deck)


def test_every_parameter_by_position_or_keyword(kv, deck):
    a = kv.inspect(deck, "abaqus-inp", True, True)
    b = kv.inspect(summary=True, include_paths=True, format="abaqus-inp", path=deck)
    assert a == b and a["view"] == "summary" and a["path"] == deck
    c = kv.scan([deck], False, True, True)
    d = kv.scan(summary=True, include_paths=True, recursive=False, paths=[deck])
    assert c == d == [a]


# --- argument types --------------------------------------------------------------------------


class NotBool:
    def __bool__(self):
        return True


@pytest.mark.parametrize(
    "kwargs, param",
    [
        ({"path": None}, "path"),
        ({"path": 1}, "path"),
        ({"path": b"m.inp"}, "path"),
        ({"path": bytearray(b"m.inp")}, "path"),
        ({"path": pathlib.Path("m.inp")}, "path"),
        ({"format": None}, "format"),
        ({"format": 1}, "format"),
        ({"format": b"auto"}, "format"),
        ({"include_paths": None}, "include_paths"),
        ({"include_paths": 1}, "include_paths"),
        ({"include_paths": 0}, "include_paths"),
        ({"include_paths": "True"}, "include_paths"),
        ({"include_paths": numpy.int64(1)}, "include_paths"),
        ({"include_paths": numpy.array([True])}, "include_paths"),
        ({"include_paths": NotBool()}, "include_paths"),
        ({"summary": None}, "summary"),
        ({"summary": 0}, "summary"),
        ({"summary": 1.0}, "summary"),
    ],
)
def test_inspect_refuses_wrong_types_naming_the_parameter(kv, deck, kwargs, param):
    args = {"path": deck, **kwargs}
    with pytest.raises(TypeError, match=param):
        kv.inspect(**args)


@pytest.mark.parametrize(
    "kwargs, param",
    [
        ({"paths": "somewhere"}, "paths"),
        ({"paths": None}, "paths"),
        ({"paths": 3}, "paths"),
        ({"paths": {"a.inp"}}, "paths"),
        ({"paths": frozenset(["a.inp"])}, "paths"),
        ({"paths": (p for p in ["a.inp"])}, "paths"),
        ({"paths": {"a.inp": 1}}, "paths"),
        ({"paths": b"a.inp"}, "paths"),
        ({"paths": [1]}, "paths"),
        ({"paths": ["a.inp", b"b.inp"]}, "paths"),
        ({"paths": [pathlib.Path("a.inp")]}, "paths"),
        ({"paths": [None]}, "paths"),
        ({"recursive": 1}, "recursive"),
        ({"recursive": None}, "recursive"),
        ({"include_paths": 0}, "include_paths"),
        ({"summary": "yes"}, "summary"),
    ],
)
def test_scan_refuses_wrong_types_naming_the_parameter(kv, deck, kwargs, param):
    args = {"paths": [deck], **kwargs}
    with pytest.raises(TypeError, match=param):
        kv.scan(**args)


def test_conversions_come_before_the_format_name(kv):
    # The path's type is checked before the unknown format name would fail.
    with pytest.raises(TypeError, match="path"):
        kv.inspect(pathlib.Path("x.inp"), format="nope")
    with pytest.raises(TypeError, match="include_paths"):
        kv.inspect("x.inp", format="nope", include_paths=1)


class StrSequence(collections.abc.Sequence):
    def __init__(self, items):
        self.items = items

    def __len__(self):
        return len(self.items)

    def __getitem__(self, i):
        return self.items[i]


class LyingLength(StrSequence):
    def __init__(self, items, claimed):
        super().__init__(items)
        self.claimed = claimed

    def __len__(self):
        return self.claimed


def test_paths_length_is_a_hint_only(kv, deck):
    # Items come from iteration; the claimed length neither limits them nor sizes an allocation.
    expected = kv.scan([deck, deck])
    for claimed in (sys.maxsize, 2**40, 0, 1):
        assert kv.scan(LyingLength([deck, deck], claimed)) == expected


def test_paths_sequences_accepted(kv, deck):
    expected = kv.scan([deck])
    assert len(expected) == 1
    assert kv.scan((deck,)) == expected
    assert kv.scan(StrSequence([deck])) == expected
    assert kv.scan(collections.UserList([deck])) == expected
    assert kv.scan([]) == [] and kv.scan(()) == []


class SubStr(str):
    pass


def test_str_subclasses_are_str(kv, deck):
    assert kv.inspect(SubStr(deck), format=SubStr("inp"))["format"] == "abaqus-inp"
    assert len(kv.scan([SubStr(deck)])) == 1


@pytest.mark.parametrize("value", [numpy.True_, numpy.bool_(1), numpy.array([True])[0]])
def test_numpy_bool_accepted(kv, deck, value):
    r = kv.inspect(deck, include_paths=value, summary=numpy.False_)
    assert r["path"] == deck and "view" not in r
    r = kv.scan([deck], recursive=value, include_paths=value, summary=value)
    assert r[0]["path"] == deck and r[0]["view"] == "summary"


def test_numpy_false_is_false(kv, deck):
    assert "path" not in kv.inspect(deck, include_paths=numpy.False_)
    assert "view" not in kv.scan([deck], summary=numpy.bool_(0))[0]


@pytest.mark.parametrize(
    "call",
    [
        lambda kv, d: kv.inspect("\udc80.inp"),
        lambda kv, d: kv.inspect(d, format="\ud800"),
        lambda kv, d: kv.scan([d, "x\udfff"]),
    ],
    ids=["path", "format", "paths-item"],
)
def test_lone_surrogates_raise_unicode_encode_error(kv, deck, call):
    with pytest.raises(UnicodeEncodeError):
        call(kv, deck)


# --- failures --------------------------------------------------------------------------------


def test_failures_are_runtime_errors_with_the_message_alone(kv, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "notes.txt").write_text("x")
    with pytest.raises(RuntimeError) as e:
        kv.inspect("notes.txt")
    assert type(e.value) is RuntimeError
    assert e.value.args == ("unsupported file format for notes.txt",)
    assert kv.scan(["missing-dir", "gone.inp"]) == []
    with pytest.raises(RuntimeError) as e:
        kv.inspect("gone.inp")
    assert e.value.args == ("io error: No such file or directory (os error 2)",)


# --- module attributes and start-up ----------------------------------------------------------


def test_module_attributes(kv):
    assert kv.__doc__ == ""
    assert kv.__all__ == ["inspect", "scan"]
    own = [k for k in vars(kv) if not (k.startswith("__") and k.endswith("__"))]
    assert own == ["inspect", "scan"]
    for fn in (kv.inspect, kv.scan):
        assert isinstance(fn, types.BuiltinFunctionType)
        assert fn.__module__ == "_korvane"
        assert fn.__doc__ is None
        assert fn.__self__ is kv


def test_text_signatures(kv):
    assert kv.inspect.__text_signature__ == '(path, format="auto", include_paths=False, summary=False)'
    assert kv.scan.__text_signature__ == "(paths, recursive=True, include_paths=False, summary=False)"
    assert str(pyinspect.signature(kv.scan)) == "(paths, recursive=True, include_paths=False, summary=False)"
    sig = pyinspect.signature(kv.inspect)
    assert list(sig.parameters) == ["path", "format", "include_paths", "summary"]
    assert sig.parameters["format"].default == "auto"


def test_reimport_returns_the_same_module():
    code = textwrap.dedent(
        """
        import importlib, sys
        import _korvane as first
        del sys.modules["_korvane"]
        second = importlib.import_module("_korvane")
        assert second is first, (second, first)
        assert second.__all__ == ["inspect", "scan"], second.__all__
        print("same")
        """
    )
    p = run_python(code)
    assert p.returncode == 0, p.stderr
    assert p.stdout.strip() == "same"


def test_second_interpreter_is_refused():
    code = textwrap.dedent(
        """
        import _xxsubinterpreters as interpreters
        import _korvane
        interp = interpreters.create()
        interpreters.run_string(interp, '''
        try:
            import _korvane
        except ImportError as e:
            print("refused:", e)
        else:
            print("imported")
        ''')
        interpreters.destroy(interp)
        # The first interpreter keeps working.
        assert _korvane.scan([]) == []
        """
    )
    p = run_python(code)
    assert p.returncode == 0, p.stderr
    assert p.stdout.startswith("refused:"), p.stdout


# --- the hand-over to json.loads -------------------------------------------------------------


class Boom(Exception):
    pass


def fake_json(loads):
    mod = types.ModuleType("json")
    mod.loads = loads
    return mod


def test_json_loads_gets_compact_text_and_its_result_is_returned(kv, deck, monkeypatch):
    seen = []

    def loads(text):
        seen.append(text)
        return "sentinel"

    monkeypatch.setitem(sys.modules, "json", fake_json(loads))
    assert kv.inspect(deck) == "sentinel"
    assert kv.scan([]) == "sentinel"
    monkeypatch.undo()
    assert seen[0] == (
        '{"file_name":"m.inp","format":"abaqus-inp","ok":true,"warnings":[],"summary":{"kind":"abaqus-inp",'
        '"data":{"title":"T","includes":[],"node_count":0,"element_count":0,"materials":[],"sections":[],'
        '"steps":[],"boundary_keywords":[],"load_keywords":[],"output_keywords":[],"unknown_keywords":[]}}}'
    )
    assert seen[1] == "[]"


def test_json_is_imported_on_every_call(kv, deck, monkeypatch):
    def raising(text):
        raise Boom(text)

    monkeypatch.setitem(sys.modules, "json", fake_json(raising))
    with pytest.raises(Boom):
        kv.inspect(deck)
    with pytest.raises(Boom):
        kv.scan([deck], summary=True)
    monkeypatch.setitem(sys.modules, "json", fake_json(lambda text: ("second", text)))
    assert kv.scan([])[0] == "second"
    # An import failure reaches the caller unchanged too.
    monkeypatch.setitem(sys.modules, "json", None)
    with pytest.raises(ImportError):
        kv.inspect(deck)
    monkeypatch.setitem(sys.modules, "json", types.ModuleType("json"))
    with pytest.raises(AttributeError):
        kv.scan([])
    monkeypatch.undo()
    assert kv.inspect(deck)["format"] == "abaqus-inp"


def test_returned_dict_keeps_the_key_order(kv, deck):
    r = kv.inspect(deck, include_paths=True)
    assert list(r) == ["path", "file_name", "format", "ok", "warnings", "summary"]
    assert list(r["summary"]) == ["kind", "data"]
    assert json.dumps(kv.inspect(deck), separators=(",", ":")).startswith('{"file_name":"m.inp"')
