"""Fluent HDF5 files: the structure walk, value and type texts, hints, failures (including a
library crash, which must not end the interpreter) and the summary view."""
import os
import shutil
import subprocess
import sys

import h5py
import numpy as np
import pytest

import h5fixtures
from conftest import MODULE_DIR, run_python

PREFIX = "hdf5 error: hdf5 read failed: "


def data_of(kv, path, **kw):
    r = kv.inspect(str(path), **kw)
    assert r["format"] == "fluent-hdf5"
    return r["summary"]["data"]


def paths(items):
    return [i["path"] for i in items]


# ---- structure ----


def test_walk_order_shapes_and_links(kv, tmp_path):
    p = tmp_path / "order.cas.h5"
    with h5py.File(p, "w") as f:
        f.create_group("b")
        f.create_group("a/c")
        f["a/d"] = np.zeros((3, 4))
        f["e"] = 5.0
        for name in ["a/c/a", "a/c/_x", "a/c/B"]:
            f.create_group(name)
        f["s"] = h5py.SoftLink("/b")
        f["dangling"] = h5py.SoftLink("/nowhere")
        f["ext"] = h5py.ExternalLink("other.h5", "/")
    d = data_of(kv, p)
    # Depth-first pre-order, children in byte order; a group's datasets come after those of
    # its descendants; a soft link names its target, dangling and external links nothing.
    assert paths(d["groups"]) == ["/a", "/a/c", "/a/c/B", "/a/c/_x", "/a/c/a", "/b", "/s"]
    assert paths(d["datasets"]) == ["/a/d", "/e"]
    assert [x["shape"] for x in d["datasets"]] == [[3, 4], []]
    assert d["root_attributes"] == []


def test_empty_file_and_user_block(kv, tmp_path):
    p = tmp_path / "empty.cas.h5"
    with h5py.File(p, "w", userblock_size=1024) as f:
        f.attrs["only"] = np.int8(1)
    with open(p, "r+b") as f:
        f.write(b"user block text")
    d = data_of(kv, p)
    assert d == {
        "root_attributes": [{"name": "only", "value": "I64(1)"}],
        "groups": [],
        "datasets": [],
        "hints": {"zone_paths": [], "boundary_paths": [], "settings_paths": []},
    }


def test_hard_link_cycle_is_listed_once_per_name(kv, tmp_path):
    p = tmp_path / "cycle.cas.h5"
    with h5py.File(p, "w") as f:
        f.create_group("a/c")
        f["a/c/up"] = f["a"]  # back to an ancestor
        f["x"] = f["a"]  # the same group under a second name
    d = data_of(kv, p)
    # A group already on the current path is listed but not entered again; a group reached
    # by another name is walked again under that name.
    assert paths(d["groups"]) == ["/a", "/a/c", "/a/c/up", "/x", "/x/c", "/x/c/up"]


@pytest.mark.parametrize("depth,fails", [(1000, False), (1001, True)])
def test_depth_bound(kv, tmp_path, depth, fails):
    # Cycles are cut by the path guard; an acyclic hierarchy is walked up to 1000 levels deep.
    p = tmp_path / "deep.cas.h5"
    with h5py.File(p, "w") as f:
        g = f
        for _ in range(depth):
            g = g.create_group("g")
    if fails:
        with pytest.raises(RuntimeError) as e:
            kv.inspect(str(p))
        assert str(e.value) == PREFIX + "groups nested more than 1000 levels deep"
    else:
        assert len(data_of(kv, p)["groups"]) == depth


def test_attributes_of_groups_and_datasets_sorted_by_name(kv, tmp_path):
    p = tmp_path / "attrs.cas.h5"
    with h5py.File(p, "w") as f:
        g = f.create_group("g")
        for name in ["zeta", "Alpha", "beta"]:
            g.attrs[name] = np.int64(1)
        g.attrs["compound"] = np.array((1, 2.0), dtype=[("x", "i4"), ("y", "f8")])
        f.create_group("only_compound").attrs["c"] = np.array((1,), dtype=[("x", "i4")])
        ds = f.create_dataset("g/d", data=[1, 2])
        ds.attrs["units"] = "m"
    d = data_of(kv, p)
    assert [a["name"] for a in d["groups"][0]["attributes"]] == ["Alpha", "beta", "zeta"]
    assert d["groups"][1] == {"path": "/only_compound", "attributes": []}
    assert d["datasets"][0]["attributes"] == [{"name": "units", "value": 'String("m")'}]


# ---- value texts ----

U64_MAX = 2**64 - 1
NULLTERM, NULLPAD, SPACEPAD = h5py.h5t.STR_NULLTERM, h5py.h5t.STR_NULLPAD, h5py.h5t.STR_SPACEPAD

VALUE_CASES = [
    ("u8", np.uint8(200), "U64(200)"),
    ("u16be", np.array(4096, dtype=">u2"), "U64(4096)"),
    ("u32", np.uint32(4096), "U64(4096)"),
    ("u64max", np.uint64(U64_MAX), f"U64({U64_MAX})"),
    ("i8", np.int8(-3), "I64(-3)"),
    ("i16", np.int16(-300), "I64(-300)"),
    ("i32be", np.array(-70000, dtype=">i4"), "I64(-70000)"),
    ("i64", np.int64(-(2**63)), f"I64({-(2**63)})"),
    ("one_element_array", np.array([5], dtype="i4"), "I64(5)"),
    ("u_array", np.array([1, 2], dtype="u4"), "I64Array([1, 2])"),
    ("u_array_max", np.array([U64_MAX, 1], dtype="u8"), "I64Array([-1, 1])"),
    ("i_matrix", np.array([[1, -2], [3, 4]], dtype="i2"), "I64Array([1, -2, 3, 4])"),
    ("i_empty", np.array([], dtype="i4"), "I64Array([])"),
    ("u_null_space", h5py.Empty("u2"), "I64Array([])"),
    ("f32", np.float32(0.1), "F64(0.10000000149011612)"),
    ("f_1e20", 1e20, "F64(1e20)"),
    ("f_one", 1.0, "F64(1.0)"),
    ("f_neg_zero", -0.0, "F64(-0.0)"),
    ("f_small", 2.5e-5, "F64(2.5e-5)"),
    ("f_low_plain", 0.0001, "F64(0.0001)"),
    ("f_high_plain", 9999999999999998.0, "F64(9999999999999998.0)"),
    ("f_1e16", 1e16, "F64(1e16)"),
    ("f_digits", 1.2345e20, "F64(1.2345e20)"),
    ("f_plain", 1234.5, "F64(1234.5)"),
    ("f_nan", float("nan"), "F64(NaN)"),
    ("f_inf", float("inf"), "F64(inf)"),
    ("f_ninf", float("-inf"), "F64(-inf)"),
    ("f_be_array", np.array([0.5, -1e-7], dtype=">f8"), "F64Array([0.5, -1e-7])"),
    ("f_empty", np.array([], dtype="f8"), "F64Array([])"),
    ("f_null_space", h5py.Empty("f8"), "F64Array([])"),
    ("s_plain", "abc", 'String("abc")'),
    ("s_escapes", 'a\\b"c\td\re\nf\'', r'String("a\\b\"c\td\re\nf' + "'\")"),
    ("s_non_ascii", "héllo 漢字 €", 'String("héllo 漢字 €")'),
    # C0/C1 controls, format (Cf), combining marks (Grapheme_Extend), no-break space (Zs),
    # line separator (Zl), private use (Co), unassigned (Cn).
    ("s_unprintable", "\x01\x7f\x85\u200b\u0301\u00a0\u2028\ue000\u0378",
     r'String("\u{1}\u{7f}\u{85}\u{200b}\u{301}\u{a0}\u{2028}\u{e000}\u{378}")'),
    ("s_array", ["a", "b"], 'StringArray(["a", "b"])'),
    ("s_fixed_array", np.array([b"xy", b"z"], dtype="S2"), 'StringArray(["xy", "z"])'),
    ("s_empty_array", np.array([], dtype=h5py.string_dtype()), "StringArray([])"),
]

FIXED_STRING_CASES = [
    ("fs_nullterm", b"ab\0cd", 6, NULLTERM, 'String("ab")'),
    ("fs_nullpad", b"ab\0\0", 4, NULLPAD, 'String("ab")'),
    ("fs_nullpad_inner", b"a\0b\0", 4, NULLPAD, r'String("a\0b")'),
    ("fs_spacepad", b"ab  ", 4, SPACEPAD, 'String("ab")'),
    ("fs_spacepad_mixed", "é\x01\t ".encode() + b"  ", 7, SPACEPAD, r'String("é\u{1}\t")'),
    ("fs_invalid_utf8", b"\xffz\xe2\x82", 4, NULLPAD, 'String("\ufffdz\ufffd")'),
]

# Kinds without a value text are left out of the list.
SKIPPED_CASES = [
    ("x_compound", np.array((1, 2.0), dtype=[("x", "i4"), ("y", "f8")])),
    ("x_bool_enum", True),
    ("x_float16", np.float16(1.5)),
    ("x_opaque", np.void(b"abcd")),
]


@pytest.fixture(scope="module")
def attr_values(kv, tmp_path_factory):
    p = tmp_path_factory.mktemp("values") / "values.cas.h5"
    with h5py.File(p, "w") as f:
        for name, value, _ in VALUE_CASES:
            f.attrs[name] = value
        for name, raw, size, pad, _ in FIXED_STRING_CASES:
            h5fixtures.fixed_string_attr(f, name, raw, size, pad)
        for name, value in SKIPPED_CASES:
            f.attrs[name] = value
        f.attrs.create("x_reference", f.ref, dtype=h5py.ref_dtype)
        h5fixtures.raw_typed_attr(f, "x_array_type", h5py.h5t.array_create(h5py.h5t.STD_I32LE, (2,)))
        h5fixtures.raw_typed_attr(f, "x_u24", _u24())
    attrs = kv.inspect(str(p))["summary"]["data"]["root_attributes"]
    names = [a["name"] for a in attrs]
    assert names == sorted(names, key=lambda n: n.encode())
    return {a["name"]: a["value"] for a in attrs}


@pytest.mark.parametrize("name,value,text", VALUE_CASES, ids=[c[0] for c in VALUE_CASES])
def test_value_texts(attr_values, name, value, text):
    assert attr_values[name] == text


@pytest.mark.parametrize("name,raw,size,pad,text", FIXED_STRING_CASES, ids=[c[0] for c in FIXED_STRING_CASES])
def test_fixed_string_padding(attr_values, name, raw, size, pad, text):
    assert attr_values[name] == text


def test_attributes_without_value_text_are_left_out(attr_values):
    assert not [n for n in attr_values if n.startswith("x_")]


# ---- type texts ----


def _u24():
    t = h5py.h5t.STD_U32LE.copy()
    t.set_precision(24)
    t.set_size(3)
    return t


TYPE_CASES = [
    ("i1", "I8"), ("i2", "I16"), (">i4", "I32"), ("i8", "I64"),
    ("u1", "U8"), ("u2", "U16"), ("u4", "U32"), (">u8", "U64"),
    ("f4", "F32"), (">f8", "F64"), ("f2", 'Other("float16")'),
    ("S5", "String"), (h5py.string_dtype(), "VariableLengthString"),
    (h5py.ref_dtype, "ObjectReference"),
    (np.dtype([("x", "f8"), ("y", "i4")]), 'Compound([("x", F64), ("y", I32)])'),
    (h5py.enum_dtype({"OFF": 0, "ON": 1}, basetype="u1"), 'Enum(["OFF", "ON"])'),
    (np.dtype([("a", "u1", (4,)), ("b", "f4", (2, 3))]), 'Compound([("a", Array(U8, [4])), ("b", Array(F32, [2, 3]))])'),
    (np.dtype([("inner", [("q\"", "i2")])]), r'Compound([("inner", Compound([("q\"", I16)]))])'),
    (h5py.vlen_dtype("i4"), 'Other("variable-length sequence of I32")'),
    ("V4", 'Other("opaque of 4 bytes")'),
    (h5py.opaque_dtype(np.dtype("M8[s]")), 'Other("opaque of 8 bytes")'),  # with a tag
]


@pytest.mark.parametrize("libver", ["earliest", "latest"])
def test_type_texts(kv, tmp_path, libver):
    p = tmp_path / "types.cas.h5"
    with h5py.File(p, "w", libver=libver) as f:
        for i, (dtype, _) in enumerate(TYPE_CASES):
            d = f.create_dataset(f"t{i:02d}", shape=(2,), dtype=dtype)
            # The same type in an attribute message, never written: numbers and strings have a
            # value text.
            h5fixtures.raw_typed_attr(d, "a", h5py.h5t.py_create(dtype, logical=True))
        h5fixtures.raw_typed_dataset(f, "u24", _u24())
        h5fixtures.raw_typed_dataset(f, "bits", h5py.h5t.STD_B16LE)
        f.create_dataset("region", shape=(1,), dtype=h5py.regionref_dtype)
    data = data_of(kv, p)
    got = {d["path"]: d["dtype"] for d in data["datasets"]}
    zeros = {"I": "I64(0)", "U": "U64(0)", "F": "F64(0.0)", "S": 'String("")', "V": 'String("")'}
    assert {d["path"]: d["attributes"] for d in data["datasets"] if d["attributes"]} == {
        f"/t{i:02d}": [{"name": "a", "value": zeros[text[0]]}]
        for i, (_, text) in enumerate(TYPE_CASES) if text[0] in "IUFSV"}
    for i, (_, text) in enumerate(TYPE_CASES):
        assert got[f"/t{i:02d}"] == text
    assert got["/u24"] == 'Other("u24")'
    assert got["/bits"] == 'Other("bit field of 16 bits")'
    assert got["/region"] == 'Other("region reference")'


# ---- hints ----


def test_hints_by_keyword(kv, tmp_path):
    p = tmp_path / "hints.cas.h5"
    with h5py.File(p, "w") as f:
        f.create_group("Zones/zone_1")
        f["Zones/zone_1/Model"] = 1
        f.create_group("meshes/1")
        f["meshes/1/abc"] = 1
        f.create_group("boundary_conditions/bc_wall")
        f.create_group("Boundaries/wall")
        f.create_group("solver_settings")
        f.create_group("ZÖNE")
    d = data_of(kv, p)
    assert d["hints"] == {
        "zone_paths": ["/Zones", "/Zones/zone_1", "/Zones/zone_1/Model"],
        "boundary_paths": ["/Boundaries", "/Boundaries/wall", "/boundary_conditions",
                           "/boundary_conditions/bc_wall", "/meshes/1/abc"],
        "settings_paths": ["/solver_settings", "/Zones/zone_1/Model"],
    }


# ---- failures ----


def test_missing_file(kv, tmp_path):
    with pytest.raises(RuntimeError) as e:
        kv.inspect(str(tmp_path / "missing.cas.h5"))
    assert str(e.value) == PREFIX + "I/O error: No such file or directory (os error 2)"


def test_directory(kv, tmp_path):
    with pytest.raises(RuntimeError) as e:
        kv.inspect(str(tmp_path), format="fluent-hdf5")
    assert str(e.value) == PREFIX + "I/O error: Is a directory (os error 21)"


def test_text_and_truncated_files_fail_as_hdf5(kv, tmp_path):
    text = tmp_path / "notes.cas.h5"
    text.write_text("not an HDF5 file\n")
    with pytest.raises(RuntimeError) as e:
        kv.inspect(str(text))
    assert str(e.value).startswith(PREFIX) and len(str(e.value)) > len(PREFIX)

    whole = tmp_path / "whole.h5"
    with h5py.File(whole, "w") as f:
        f["d"] = np.arange(1000)
    cut = tmp_path / "cut.cas.h5"
    cut.write_bytes(whole.read_bytes()[:1000])
    with pytest.raises(RuntimeError) as e:
        kv.scan([str(tmp_path)])
    assert str(e.value).startswith(PREFIX)


def test_library_crash_raises_and_interpreter_lives(kv, tmp_path):
    bad = tmp_path / "damaged.cas.h5"
    h5fixtures.write_crashing_file(bad)
    with pytest.raises(RuntimeError) as e:
        kv.inspect(str(bad))
    assert str(e.value).startswith(PREFIX + "the HDF5 library crashed reading this file (signal ")
    # The same process goes on working.
    good = tmp_path / "good.cas.h5"
    h5fixtures.damaged_base(good)
    assert paths(data_of(kv, good)["groups"]) == ["/setup"]


def test_library_loop_ends_at_processor_time_limit(tmp_path):
    bad = tmp_path / "looping.cas.h5"
    h5fixtures.write_looping_file(bad)
    good = tmp_path / "good.cas.h5"
    h5fixtures.damaged_base(good)
    # The worker keeps a lower limit that it inherits; 1 s keeps this test short. Under this
    # hard limit a worker has no room to give a second file its second, so each file of the
    # scan gets a worker of its own.
    code = (
        "import resource, _korvane\n"
        "resource.setrlimit(resource.RLIMIT_CPU, (1, 2))\n"
        f"for call in [lambda: _korvane.inspect({str(bad)!r}), lambda: _korvane.scan([{str(good)!r}] * 3 + [{str(bad)!r}])]:\n"
        "    try:\n        call()\n"
        "    except RuntimeError as e:\n        print(e)\n"
    )
    r = run_python(code)
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines() == [PREFIX + "the HDF5 library did not finish reading this file within the worker's "
                                     "processor time limit (signal 24)"] * 2


def test_missing_worker_is_a_clear_error(tmp_path):
    shutil.copy(os.path.join(MODULE_DIR, "_korvane.abi3.so"), tmp_path)
    f = tmp_path / "a.cas.h5"
    h5fixtures.damaged_base(f)
    code = f"import _korvane\ntry:\n    _korvane.inspect({str(f)!r})\nexcept RuntimeError as e:\n    print(e)\n"
    env = dict(os.environ, PYTHONPATH=str(tmp_path))
    r = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == (PREFIX + f"the HDF5 worker {tmp_path}/korvane-hdf5-worker could not be started: "
                                "No such file or directory (os error 2)")


# ---- scan and summary view ----


def test_scan_full_and_summary(kv, tmp_path):
    for name in ["a.cas.h5", "b.msh.h5"]:
        h5fixtures.damaged_base(tmp_path / name)
    (tmp_path / "c.h5").write_bytes(b"not inspected")
    full = kv.scan([str(tmp_path)])
    assert sorted(r["file_name"] for r in full) == ["a.cas.h5", "b.msh.h5"]
    assert all(r["summary"]["data"]["groups"][0]["path"] == "/setup" for r in full)
    summary = kv.scan([str(tmp_path)], summary=True)
    assert [s["summary"]["kind"] for s in summary] == ["fluent-hdf5"] * 2


def test_summary_view_bounds_lists_and_texts(kv, tmp_path):
    p = tmp_path / "big.cas.h5"
    long_text = "x" * 300
    with h5py.File(p, "w") as f:
        f.attrs["long"] = long_text
        g = f.create_group("Zones")
        for i in range(12):
            g.attrs[f"a{i:02d}"] = i
        for i in range(19):
            g.create_group(f"zone_{i:02d}")
        f.create_dataset("scalar", data=1.0)
        f.create_dataset("nine", shape=(1,) * 9, dtype="u1")
    full = data_of(kv, p)
    assert full["root_attributes"][0]["value"] == f'String("{long_text}")'
    s = kv.inspect(str(p), summary=True)
    assert s["limitations"] == [
        "Shallow HDF5 structure and metadata only; field arrays and case/data consistency are not evaluated."]
    data = s["summary"]["data"]
    assert list(data) == ["root_attributes", "groups", "datasets", "zone_paths", "boundary_paths", "settings_paths"]
    value = data["root_attributes"]["sample"][0]["value"]
    assert value == ('String("' + "x" * 248) + "\u2026" and len(value.encode()) == 259
    groups = data["groups"]
    assert (groups["total"], len(groups["sample"]), groups["truncated"]) == (20, 8, True)
    zones = groups["sample"][0]
    assert zones["path"] == "/Zones"
    assert zones["attributes"]["total"] == 12 and zones["attributes"]["truncated"]
    assert [a["name"] for a in zones["attributes"]["sample"]] == [f"a{i:02d}" for i in range(8)]
    assert data["zone_paths"] == {"total": 20, "sample": paths(full["groups"][:8]), "truncated": True}
    nine, scalar = data["datasets"]["sample"]
    assert nine["shape"] == {"total": 9, "sample": [1] * 8, "truncated": True}
    assert scalar["shape"] == {"total": 0, "sample": [], "truncated": False}
    assert scalar["dtype"] == "F64" and scalar["attributes"]["total"] == 0
