import zipfile

import pytest

from zipfixtures import Rec, crafted_zip, sevenzip

U64_MAX = 2**64 - 1


def make_pack(tmp_path, names, name="p.pack"):
    path = tmp_path / name
    with zipfile.ZipFile(path, "w") as z:
        for n in names:
            z.writestr(n, b"" if n.endswith(("/", "\\")) else b"data")
    return str(path)


def inspect_pack(kv, path, **kw):
    result = kv.inspect(path, **kw)
    assert result["format"] == "flotherm-pack"
    assert result["summary"]["kind"] == "flotherm-pack"
    return result["summary"]["data"]


def test_project_inventory(kv, tmp_path):
    path = tmp_path / "proj.pack"
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("Proj.rev/", b"")
        z.writestr("Proj.rev/PDProject/group", b"g" * 1000)
        z.writestr("Proj.rev/DataSets/BaseSolution/x", b"abc")
    rec = inspect_pack(kv, str(path))
    assert list(rec) == ["project_name", "project_directory", "entry_count", "file_count", "directory_count",
                         "compressed_bytes", "uncompressed_bytes", "project_data_present",
                         "base_solution_present", "entries", "truncated"]
    with zipfile.ZipFile(path) as z:
        infos = z.infolist()
    assert rec["project_directory"] == "Proj.rev"
    assert rec["project_name"] == "Proj"
    assert rec["project_data_present"] and rec["base_solution_present"]
    assert (rec["entry_count"], rec["file_count"], rec["directory_count"]) == (3, 2, 1)
    assert rec["compressed_bytes"] == sum(i.compress_size for i in infos)
    assert rec["uncompressed_bytes"] == 1003
    assert rec["entries"] == [
        {"name": i.filename, "directory": i.filename.endswith("/"), "compressed_bytes": i.compress_size,
         "uncompressed_bytes": i.file_size} for i in infos]
    assert rec["truncated"] is False


@pytest.mark.parametrize("names, directory, data, base", [
    # Windows separators are normalised; a trailing "\" makes a directory
    (["Proj\\", "Proj\\PDProject\\group"], "Proj", True, False),
    # the later project-data entry decides between two top-level directories
    (["A.x/pdproject/group", "B.y/PDPROJECT/GROUP"], "B.y", True, False),
    # an entry directly under "/" gives the empty project directory, not null
    (["/pdproject/group"], "", True, False),
    # nothing before "pdproject/group": no project data
    (["pdproject/group"], "pdproject", False, False),
    (["A/x", "A/y"], "A", False, False),
    (["A/x", "B/y"], None, False, False),
    (["A/x", "readme.txt"], None, False, False),
    (["A/x", "/z"], "A", False, False),
    (["Proj.a.b/DataSets/basesolution/r"], "Proj.a.b", False, True),
])
def test_project_directory_and_flags(kv, tmp_path, names, directory, data, base):
    rec = inspect_pack(kv, make_pack(tmp_path, names))
    assert rec["project_directory"] == directory
    assert rec["project_name"] == (None if directory is None else directory.split(".")[0])
    assert rec["project_data_present"] is data
    assert rec["base_solution_present"] is base
    assert [e["name"] for e in rec["entries"]] == [n.replace("\\", "/") for n in names]
    dirs = [n.endswith(("/", "\\")) for n in names]
    assert [e["directory"] for e in rec["entries"]] == dirs
    assert rec["directory_count"] == sum(dirs)


def test_budget_leaves_out_names_that_do_not_fit(kv, tmp_path):
    # The budget is 2,097,152 bytes of names: 34 names of 60,000 bytes fit, the 35th does not,
    # and a later short name still does.
    names = [f"{i:02d}".ljust(60_000, "n") for i in range(35)] + ["short"]
    rec = inspect_pack(kv, make_pack(tmp_path, names))
    assert rec["truncated"] is True
    assert rec["entry_count"] == rec["file_count"] == 36
    assert [e["name"] for e in rec["entries"]] == names[:34] + ["short"]
    assert rec["uncompressed_bytes"] == 36 * 4

    s = kv.inspect(make_pack(tmp_path, names), summary=True)["summary"]["data"]
    assert s["source_truncated"] is True
    assert s["entries"]["total"] == 35 and s["entries"]["truncated"] is True
    assert s["entry_count"] == 36
    assert s["entries"]["sample"][0]["name"].endswith("\u2026")
    assert len(s["entries"]["sample"][0]["name"].encode()) == 259


def test_empty_name_duplicates_and_saturating_sums(kv, tmp_path):
    half = 2**63
    path = crafted_zip(tmp_path / "d.pack", [
        Rec("A/x", b"1"),
        Rec("", b""),
        Rec("big1", b"", usize=half, csize=half, zip64=True),
        Rec("A/x", b"second"),
        Rec("big2", b"", usize=half, csize=half, zip64=True),
    ])
    rec = inspect_pack(kv, str(path))
    assert [e["name"] for e in rec["entries"]] == ["A/x", "", "big1", "big2"]
    assert rec["entries"][0]["uncompressed_bytes"] == rec["entries"][0]["compressed_bytes"] == 6
    assert rec["entries"][1]["directory"] is False
    assert (rec["entry_count"], rec["file_count"], rec["directory_count"]) == (4, 4, 0)
    assert rec["uncompressed_bytes"] == U64_MAX
    assert rec["compressed_bytes"] == U64_MAX
    assert rec["project_directory"] is None  # "A" and the two "big" names


def test_failures(kv, tmp_path):
    empty = tmp_path / "empty.pack"
    zipfile.ZipFile(empty, "w").close()
    with pytest.raises(RuntimeError, match=r"^FloTHERM pack archive did not contain any ZIP entries$"):
        kv.inspect(str(empty))

    enc = sevenzip(tmp_path / "enc.pack", {"P/a.txt": b"secret"}, "Deflate", password="pw")
    with pytest.raises(RuntimeError, match=r'^zip error: member "P/a.txt" is encrypted$'):
        kv.inspect(str(enc))

    imploded = crafted_zip(tmp_path / "m.pack", [Rec("ok", b"x"), Rec("old", b"x", method=6)])
    with pytest.raises(RuntimeError, match=r'^zip error: member "old" uses unsupported compression method 6$'):
        kv.inspect(str(imploded))

    bad_header = crafted_zip(tmp_path / "h.pack", [Rec("ok", b"x"), Rec("bad", b"x", local_signature=b"PK\x00\x00")])
    with pytest.raises(RuntimeError, match=r'^zip error: damaged local header of member "bad"$'):
        kv.inspect(str(bad_header))

    text = tmp_path / "text.pack"
    text.write_bytes(b"just text")
    with pytest.raises(RuntimeError, match=r"^zip error: not a ZIP archive"):
        kv.inspect(str(text))
    with pytest.raises(RuntimeError, match=r"^io error: No such file or directory \(os error 2\)$"):
        kv.inspect(str(tmp_path / "missing.pack"))


def test_summary_view(kv, tmp_path):
    names = [f"P/f{i:02d}" for i in range(12)]
    s = kv.inspect(make_pack(tmp_path, names), summary=True)["summary"]
    assert s["kind"] == "flotherm-pack"
    d = s["data"]
    assert list(d) == ["project_name", "project_directory", "entry_count", "file_count", "directory_count",
                       "compressed_bytes", "uncompressed_bytes", "project_data_present",
                       "base_solution_present", "entries", "source_truncated"]
    assert d["project_name"] == d["project_directory"] == "P"
    assert d["entries"]["total"] == 12 and d["entries"]["truncated"] is True
    assert d["entries"]["sample"] == [
        {"name": n, "directory": False, "compressed_bytes": 4, "uncompressed_bytes": 4} for n in names[:8]]
    assert d["source_truncated"] is False
