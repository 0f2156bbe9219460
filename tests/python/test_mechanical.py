"""Mechanical databases: named streams (version texts, object inventory, part stream), used
sizes, the byte budget, sidecars, failures and the summary view."""
import os
import zlib

import h5py
import numpy as np
import pytest

from conftest import run_python
from h5fixtures import PREFIX, mechdb, utf16_stream

BUDGET = 2_097_152  # the module's byte budget per named stream


def data_of(kv, path, **kw):
    r = kv.inspect(str(path), **kw)
    assert r["format"] == "ansys-mechanical"
    return r["summary"]["data"]


def versions(d):
    return d["database_format_version"], d["mechanical_version"], d["release_kind"]


# ---- version texts and UTF-16 ----

VERSION_CASES = [
    ("pieces", "|2023|x|R2|y|Release|", ("2023", "R2", "Release")),
    ("only_first", "17.0", ("17.0", None, None)),
    ("edges_and_blanks", "\0|\0| 2024 R1 \u3000||R1\t|| \0|", ("2024 R1", "R1", None)),
    ("empty_pieces", "a||c", ("a", "c", None)),
    ("empty", "", (None, None, None)),
    # UTF-16: a surrogate pair, a lone low surrogate, a high surrogate before a letter (which
    # is decoded afresh) and one at the very end.
    ("utf16", "x\U0001F600y\udc00z\ud800A|v\ud800", ("x\U0001F600y\ufffdz\ufffdA", None, None)),
]


@pytest.mark.parametrize("name,text,expected", VERSION_CASES, ids=[c[0] for c in VERSION_CASES])
def test_version_texts(kv, tmp_path, name, text, expected):
    d = data_of(kv, mechdb(tmp_path / "v.mechdb", version=utf16_stream(text)))
    assert versions(d) == expected
    assert d["content_truncated"] is False


def test_version_stream_edge_lengths(kv, tmp_path):
    assert versions(data_of(kv, mechdb(tmp_path / "a.mechdb", version=b"\x01\x02\x03"))) == (None, None, None)
    # A final odd byte is ignored.
    odd = PREFIX + "9.1".encode("utf-16-le") + b"\x41"
    assert versions(data_of(kv, mechdb(tmp_path / "b.mechdb", version=odd)))[0] == "9.1"


def test_version_stream_cut_by_budget(kv, tmp_path):
    # 5,000,000 bytes: the first 2,097,152 (the prefix included) are decoded. The last kept
    # character is a "B", so the kept bytes end exactly at the budget.
    chars = (5_000_000 - 4) // 2
    kept_chars = (BUDGET - 4) // 2
    text = "A" * (kept_chars - 1) + "B" + "C" * (chars - kept_chars)
    d = data_of(kv, mechdb(tmp_path / "big.mechdb", version=utf16_stream(text)))
    first = d["database_format_version"]
    assert len(first) == kept_chars and first.endswith("AB")
    assert d["content_truncated"] is True


def test_stream_of_two_dimensions_is_cut_in_row_major_order(kv, tmp_path):
    rows, cols = 3, 1_000_000  # 3,000,000 bytes: the cut falls inside the third row
    flat = utf16_stream("A" * ((rows * cols - 4) // 2))
    flat = flat.copy()
    flat[BUDGET - 2:BUDGET] = np.frombuffer("B".encode("utf-16-le"), dtype="u1")
    d = data_of(kv, mechdb(tmp_path / "rows.mechdb", version=flat.reshape(rows, cols)))
    assert d["database_format_version"] == "A" * ((BUDGET - 4) // 2 - 1) + "B"
    assert d["content_truncated"] is True


def test_compressed_chunked_stream_is_cut_the_same_way(kv, tmp_path):
    text = "".join(f"{i:07d}" for i in range(400_000))  # 2,800,000 characters, 5.6 MB
    p = tmp_path / "chunked.mechdb"
    with h5py.File(p, "w") as f:
        f.create_dataset("Version Info Stream", data=utf16_stream(text), chunks=(65536,), compression="gzip")
    d = data_of(kv, p)
    assert d["database_format_version"] == text[: (BUDGET - 4) // 2]
    assert d["content_truncated"] is True


# ---- used sizes ----


def test_used_size_forms(kv, tmp_path):
    p = tmp_path / "used.mechdb"
    with h5py.File(p, "w") as f:
        full = utf16_stream("1.0|x|R5|y|Release and more text")
        f["Version Info Stream"] = full
        f["Version Info Stream"].attrs["UsedSize"] = np.uint32(4 + 2 * 3)  # U64(10): "1.0"
        f["signed"] = np.zeros(100, "u1")
        f["signed"].attrs["UsedSize"] = np.int64(10)  # I64(10): not a used size
        f["one_element"] = np.zeros(100, "u1")
        f["one_element"].attrs["UsedSize"] = np.array([7], dtype="u8")  # one element: U64(7)
        f["two_elements"] = np.zeros(100, "u1")
        f["two_elements"].attrs["UsedSize"] = np.array([7, 8], dtype="u8")
        f["wide"] = np.arange(8, dtype="u4")  # 8 elements of 4 bytes
        f["scalar"] = np.float64(1.0)
        f.create_group("g")["matrix"] = np.zeros((3, 4), "u2")
    d = data_of(kv, p)
    assert versions(d) == ("1.0", None, None)
    assert {s["name"]: s["used_bytes"] for s in d["streams"]} == {
        "/g/matrix": 12, "/Version Info Stream": 10, "/one_element": 7, "/scalar": 1,
        "/signed": 100, "/two_elements": 100, "/wide": 8}
    assert [s["name"] for s in d["streams"]] == [
        "/g/matrix", "/Version Info Stream", "/one_element", "/scalar", "/signed", "/two_elements", "/wide"]


def test_wide_elements_are_cut_to_the_element_count(kv, tmp_path):
    # 8 elements of 4 bytes without UsedSize: the first 8 bytes, the prefix and "17".
    wide = np.frombuffer(PREFIX + "17.5|".encode("utf-16-le") + b"\0" * 18, dtype="<u4")
    assert len(wide) == 8
    assert versions(data_of(kv, mechdb(tmp_path / "w.mechdb", version=wide)))[0] == "17"


# ---- object inventory ----


def inventory(*records):
    return utf16_stream("\0".join(records))


def test_object_inventory_counts_and_categories(kv, tmp_path):
    inv = inventory(
        "|,1,105,Static Structural", " |, 2 ,105, Static Structural ", "|,3,400,Part 1", "x,4,400,Part 2",
        "|,5,406,Structural Steel, Annealed", "|,6,999,Unlisted", "|,-1,105,A", "|,+7,105,B", "|,8,105",
        "|,9,400,[NoName]", "|,10,400,C:\\Models\\bracket", "|,11,400,D:", "|,12,400,C:\\Models\\",
        "|,13,575,Contact Region", "|,14,403,Fixed Support", "|,15,520,Total Deformation",
        "|,16,520,a/b/Equivalent Stress", "|,17,400,  ", "|,4294967296,400,too big id", "|,18,4294967295,max",
    )
    d = data_of(kv, mechdb(tmp_path / "inv.mechdb", inventory=inv))
    assert d["object_count"] == 16
    assert d["object_type_counts"] == [
        {"type_id": 105, "count": 3}, {"type_id": 400, "count": 6}, {"type_id": 403, "count": 1},
        {"type_id": 406, "count": 1}, {"type_id": 520, "count": 2}, {"type_id": 575, "count": 1},
        {"type_id": 999, "count": 1}, {"type_id": 4294967295, "count": 1}]
    assert d["analyses"] == ["B", "Static Structural"]
    assert d["bodies"] == ["", "D:", "Part 1", "bracket"]
    assert d["materials"] == ["Structural Steel, Annealed"]
    assert d["contacts"] == ["Contact Region"]
    assert d["loads_and_conditions"] == ["Fixed Support"]
    assert d["results"] == ["Equivalent Stress", "Total Deformation"]


def test_no_named_streams(kv, tmp_path):
    p = tmp_path / "none.mechdb"
    with h5py.File(p, "w") as f:
        f["a"] = np.zeros(3, "u1")
        # A dataset of a named stream's name inside a group is not a named stream.
        f.create_group("data")["Version Info Stream"] = utf16_stream("2023")
    d = data_of(kv, p)
    assert versions(d) == (None, None, None)
    assert d["object_count"] == 0 and d["object_type_counts"] == []
    for key in ["analyses", "bodies", "materials", "contacts", "loads_and_conditions", "results", "geometry_sources"]:
        assert d[key] == []
    assert d["content_truncated"] is False
    assert d["streams"] == [{"name": "/data/Version Info Stream", "used_bytes": 12}, {"name": "/a", "used_bytes": 3}]
    assert d["sidecars"] == {"lock_file_present": False, "project_files_dir_present": False}


# ---- part stream ----


def part_stream(payload, head=b"PART"):
    return head + zlib.compress(payload)


def test_geometry_sources(kv, tmp_path):
    payload = (b"\x00C:\\CAD\\Bracket.STEP\x01bracket.step\x02abc.igs\x00x.stp\x00.stp\x000a.step\x00"
               b"abc\x00/m/Plate.X_T\x00part.scdoc\x00shell.x_b\x00wing.iges\x00no.stl\x00abc.igs\x01")
    d = data_of(kv, mechdb(tmp_path / "g.mechdb", part=part_stream(payload)))
    assert d["geometry_sources"] == [".stp", "0a.step", "Bracket.STEP", "Plate.X_T", "abc.igs", "bracket.step",
                                     "part.scdoc", "shell.x_b", "wing.iges", "x.stp"]
    assert d["content_truncated"] is False


@pytest.mark.parametrize("part", [
    b"PARTabc.step",                                   # offset 4 is not 0x78
    b"PAR",                                            # too short
    b"PART" + b"\x78\x9c" + b"\xff" * 20,               # corrupt deflate data
    b"PART" + b"\x78\x00" + zlib.compress(b"a.step")[2:],  # bad header check
], ids=["not_zlib", "short", "corrupt", "bad_header"])
def test_unreadable_part_stream_gives_no_sources(kv, tmp_path, part):
    d = data_of(kv, mechdb(tmp_path / "p.mechdb", part=part))
    assert d["geometry_sources"] == [] and d["content_truncated"] is False


def test_part_stream_that_ends_early_is_used(kv, tmp_path):
    whole = zlib.compress(b"\x00first.step\x00" + os.urandom(200_000) + b"\x00second.step\x00")
    d = data_of(kv, mechdb(tmp_path / "e.mechdb", part=b"PART" + whole[: len(whole) // 2]))
    assert d["geometry_sources"] == ["first.step"]


def fixed_huffman_zeros_then(tail, zeros):
    """A zlib stream cut right after its last code: one fixed-Huffman block of `zeros` zero
    bytes (a literal, matches of 258, literals) followed by the literals of `tail`."""
    bits = []  # least significant bit first, as deflate packs them

    def code(value, n):  # Huffman codes are packed most significant bit first
        bits.extend(int(c) for c in format(value, f"0{n}b"))

    def literal(c):
        code(0x30 + c, 8) if c < 144 else code(0x190 + c - 144, 9)

    bits.extend([1, 1, 0])  # final block, fixed codes
    literal(0)
    matches, rest = divmod(zeros - 1, 258)
    for _ in range(matches):
        code(0b11000101, 8)  # length 258
        code(0, 5)  # distance 1
    for c in b"\0" * rest + tail:
        literal(c)
    bits.extend([0] * (-len(bits) % 8))
    data = bytes(sum(b << i for i, b in enumerate(bits[k:k + 8])) for k in range(0, len(bits), 8))
    return b"\x78\x01" + data


def test_part_stream_that_ends_early_keeps_its_last_decoded_bytes(kv, tmp_path):
    # The input ends just after the code of the 1,048,577th byte, one past a 1 MiB boundary:
    # that byte is decoded but waits in the inflater for room, and still belongs to the output.
    stream = fixed_huffman_zeros_then(b"a.step", 1_048_577 - 6)
    assert zlib.decompressobj().decompress(stream)[-7:] == b"\0a.step"
    d = data_of(kv, mechdb(tmp_path / "edge.mechdb", part=b"PART" + stream))
    assert d["geometry_sources"] == ["a.step"] and d["content_truncated"] is False


def test_inflated_part_stream_is_scanned_up_to_the_budget(kv, tmp_path):
    # 3,000,000 bytes; "cut.step" straddles the budget and is scanned as "cut.st".
    head = b"\x00near.step\x00"
    payload = head + b"\x00" * (BUDGET - len(head) - 6) + b"cut.step\x00late.step\x00"
    payload += b"\x00" * (3_000_000 - len(payload))
    d = data_of(kv, mechdb(tmp_path / "big.mechdb", part=part_stream(payload)))
    assert d["geometry_sources"] == ["near.step"]
    assert d["content_truncated"] is True


def test_cut_part_stream_sets_the_flag_even_when_unreadable(kv, tmp_path):
    d = data_of(kv, mechdb(tmp_path / "cut.mechdb", part=b"PART" + b"\x00" * (BUDGET + 10)))
    assert d["geometry_sources"] == [] and d["content_truncated"] is True


# ---- sidecars ----


def test_sidecars(kv, tmp_path):
    db = mechdb(tmp_path / "model.mechdb", version=utf16_stream("1"))
    assert data_of(kv, db)["sidecars"] == {"lock_file_present": False, "project_files_dir_present": False}
    (tmp_path / "model_Mech_Files").mkdir()
    (tmp_path / "target").write_text("lock")
    (tmp_path / "model.mechdb.lock").symlink_to(tmp_path / "target")
    assert data_of(kv, db)["sidecars"] == {"lock_file_present": True, "project_files_dir_present": True}
    # A directory is no lock file; a regular file is no project folder.
    other = mechdb(tmp_path / "other.mechdat")
    (tmp_path / "other.mechdat.lock").mkdir()
    (tmp_path / "other_Mech_Files").write_text("")
    assert data_of(kv, other)["sidecars"] == {"lock_file_present": False, "project_files_dir_present": False}


def test_sidecars_of_a_bare_name_are_looked_for_in_the_current_directory(tmp_path):
    mechdb(tmp_path / "model.mechdb")
    (tmp_path / "model_Mech_Files").mkdir()
    (tmp_path / "model.mechdb.lock").write_text("")
    r = run_python("import _korvane; print(_korvane.inspect('model.mechdb')['summary']['data']['sidecars'])",
                   cwd=tmp_path)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "{'lock_file_present': True, 'project_files_dir_present': True}"


# ---- failures ----


def test_failures(kv, tmp_path):
    with pytest.raises(RuntimeError) as e:
        kv.inspect(str(tmp_path / "missing.mechdb"))
    assert str(e.value) == "hdf5 error: hdf5 read failed: I/O error: No such file or directory (os error 2)"
    (tmp_path / "text.mechdat").write_text("not HDF5")
    with pytest.raises(RuntimeError) as e:
        kv.inspect(str(tmp_path / "text.mechdat"))
    assert str(e.value).startswith("hdf5 error: hdf5 read failed: ")
    # A named stream whose elements have no bytes of their own cannot be read.
    p = tmp_path / "vlen.mechdb"
    with h5py.File(p, "w") as f:
        f["Version Info Stream"] = np.array(["2023"], dtype=h5py.string_dtype())
    with pytest.raises(RuntimeError) as e:
        kv.inspect(str(p))
    assert str(e.value).startswith("hdf5 error: hdf5 read failed: unable to read a named stream")


# ---- scan and summary view ----


def test_scan_and_summary_view(kv, tmp_path):
    inv = inventory(*[f"|,{i},105,Analysis {i:02d}" for i in range(10)])
    extra = {f"s{i:02d}": np.zeros(2, "u1") for i in range(9)}
    mechdb(tmp_path / "a.mechdb", version=utf16_stream("|2023|x|R2|y|Release|"), inventory=inv, extra=extra)
    (tmp_path / "a_Mech_Files").mkdir()
    mechdb(tmp_path / "b.mechdat")
    results = kv.scan([str(tmp_path)], summary=True)
    assert sorted(r["file_name"] for r in results) == ["a.mechdb", "b.mechdat"]
    s = next(r for r in results if r["file_name"] == "a.mechdb")
    assert s["limitations"] == [
        "Shallow Mechanical database inventory only; mesh payloads, result arrays, material curves, and solver "
        "semantics are not evaluated.",
        "Object categories use observed Mechanical database type identifiers and may require vendor-tool "
        "confirmation across releases."]
    data = s["summary"]["data"]
    assert list(data) == [
        "mechanical_version", "database_format_version", "release_kind", "object_count", "object_type_counts",
        "analyses", "bodies", "materials", "contacts", "loads_and_conditions", "results", "geometry_sources",
        "streams", "lock_file_present", "project_files_dir_present", "content_truncated"]
    assert (data["mechanical_version"], data["database_format_version"], data["release_kind"]) == (
        "R2", "2023", "Release")
    assert data["object_count"] == 10
    assert data["object_type_counts"] == {"total": 1, "sample": [{"type_id": 105, "count": 10}], "truncated": False}
    assert data["analyses"]["total"] == 10 and data["analyses"]["truncated"]
    assert data["analyses"]["sample"] == [f"Analysis {i:02d}" for i in range(8)]
    assert data["streams"]["total"] == 11 and len(data["streams"]["sample"]) == 8
    assert data["streams"]["sample"][0] == {"name": "/DS Objects Information", "used_bytes": len(inv)}
    assert (data["lock_file_present"], data["project_files_dir_present"], data["content_truncated"]) == (
        False, True, False)
