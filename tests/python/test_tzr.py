"""Icepak TZR archives: plain and gzip-wrapped tar archives, listed from their headers."""
import gzip
import io
import os
import tarfile
import zlib

import pytest

BUDGET = 2_097_152
TOO_SHORT = "Icepak TZR archive is too short to contain a tar stream"
NO_ENTRIES = "Icepak TZR archive did not contain any tar entries"
CUT_HEADER = "io error: unexpected end of archive inside a tar header block"
CUT_DATA = "io error: unexpected end of archive inside the data of a tar member"


def tar_bytes(members, fmt=tarfile.GNU_FORMAT, **kw):
    """members: (name, type, data) or (name, type, data, {attr: value}) tuples."""
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w", format=fmt, encoding="utf-8", errors="surrogateescape", **kw) as t:
        for m in members:
            name, typ, data = m[:3]
            info = tarfile.TarInfo(name)
            info.type = typ
            info.size = len(data)
            for k, v in (m[3] if len(m) > 3 else {}).items():
                setattr(info, k, v)
            t.addfile(info, io.BytesIO(data) if data else None)
    return buf.getvalue()


def files(*names):
    return [(n, tarfile.REGTYPE, b"") for n in names]


def write(tmp_path, data, name="archive.tzr"):
    path = tmp_path / name
    path.write_bytes(data)
    return str(path)


def inspect(kv, path, **kw):
    result = kv.inspect(path, **kw)
    assert result["format"] == "icepak-tzr"
    return result["summary"]["data"]


def error_of(kv, path):
    with pytest.raises(RuntimeError) as e:
        kv.inspect(path, format="icepak-tzr")
    return str(e.value)


def entries(data):
    return [(e["name"], e["entry_type"], e["bytes"]) for e in data["entries"]]


# --- the record


def test_full_record_of_a_project(kv, tmp_path):
    data = tar_bytes([
        ("Proj", tarfile.DIRTYPE, b""),
        ("Proj/model", tarfile.REGTYPE, b"m" * 700),
        ("Proj/job", tarfile.REGTYPE, b"j" * 20),
        ("Proj/link", tarfile.SYMTYPE, b"", {"linkname": "model"}),
    ])
    result = kv.inspect(write(tmp_path, data))
    assert list(result) == ["file_name", "format", "ok", "warnings", "summary"]
    assert result["summary"]["kind"] == "icepak-tzr"
    assert result["summary"]["data"] == {
        "project_name": "Proj",
        "gzip_compressed": False,
        "entry_count": 4,
        "file_count": 2,
        "directory_count": 1,
        "uncompressed_bytes": 720,
        "job_file_present": True,
        "model_file_present": True,
        "entries": [
            {"name": "Proj/", "entry_type": "directory", "bytes": 0},
            {"name": "Proj/model", "entry_type": "file", "bytes": 700},
            {"name": "Proj/job", "entry_type": "file", "bytes": 20},
            {"name": "Proj/link", "entry_type": "symlink", "bytes": 0},
        ],
        "truncated": False,
    }
    assert list(result["summary"]["data"]) == [
        "project_name", "gzip_compressed", "entry_count", "file_count", "directory_count", "uncompressed_bytes",
        "job_file_present", "model_file_present", "entries", "truncated"]


def test_type_table(kv, tmp_path):
    # The PAX global header written first is a member of its own, of type "other".
    data = tar_bytes([
        ("P/reg", tarfile.REGTYPE, b"abc"),
        ("P/areg", tarfile.AREGTYPE, b"de"),  # type flag NUL
        ("P/hard", tarfile.LNKTYPE, b"", {"linkname": "P/reg"}),
        ("P/sym", tarfile.SYMTYPE, b"", {"linkname": "reg"}),
        ("P/dir", tarfile.DIRTYPE, b""),
        ("P/chr", tarfile.CHRTYPE, b""),
        ("P/blk", tarfile.BLKTYPE, b""),
        ("P/fifo", tarfile.FIFOTYPE, b""),
        ("P/cont", tarfile.CONTTYPE, b"f"),
        ("P/sparse", tarfile.GNUTYPE_SPARSE, b""),
    ], fmt=tarfile.PAX_FORMAT, pax_headers={"comment": "global"})
    d = inspect(kv, write(tmp_path, data))
    assert entries(d) == [
        ("@PaxHeader", "other", len("17 comment=global\n")),
        ("P/reg", "file", 3),
        ("P/areg", "file", 2),
        ("P/hard", "hard-link", 0),
        ("P/sym", "symlink", 0),
        ("P/dir/", "directory", 0),
        ("P/chr", "other", 0),
        ("P/blk", "other", 0),
        ("P/fifo", "other", 0),
        ("P/cont", "other", 1),
        ("P/sparse", "other", 0),
    ]
    assert (d["entry_count"], d["file_count"], d["directory_count"]) == (11, 2, 1)
    assert d["uncompressed_bytes"] == 3 + 2 + 1 + 18
    assert d["project_name"] is None  # the global header's name has no folder


@pytest.mark.parametrize("names, listed, project, job, model", [
    # "./" prefixes dropped, backslashes made "/", flags from the last component in any case
    (["./Proj/model", "Proj/sub/JOB", "Proj\\data\\x"], ["Proj/model", "Proj/sub/JOB", "Proj/data/x"], "Proj", True, True),
    (["././a/b", ".//a/c"], ["a/b", "/a/c"], None, False, False),
    (["Proj/job.txt", "Proj/models", "Proj/Model"], None, "Proj", False, True),
    (["top", "Proj/a"], None, None, False, False),
    (["A/x", "B/y"], None, None, False, False),
    (["/abs/x", "/abs/y"], None, None, False, False),
    (["Proj/a", "Proj"], None, None, False, False),
    (["P/\udcff\udcfe", "P/ok"], ["P/\ufffd\ufffd", "P/ok"], "P", False, False),
])
def test_names_flags_and_project_folder(kv, tmp_path, names, listed, project, job, model):
    d = inspect(kv, write(tmp_path, tar_bytes(files(*names))))
    if listed is not None:
        assert [e["name"] for e in d["entries"]] == listed
    assert d["project_name"] == project
    assert (d["job_file_present"], d["model_file_present"]) == (job, model)


def test_flags_follow_names_of_every_type(kv, tmp_path):
    # A directory "Proj/model/" ends in "/": its last component is empty. A link named "job" counts.
    data = tar_bytes([("Proj/model", tarfile.DIRTYPE, b""), ("Proj/job", tarfile.SYMTYPE, b"", {"linkname": "x"})])
    d = inspect(kv, write(tmp_path, data))
    assert entries(d) == [("Proj/model/", "directory", 0), ("Proj/job", "symlink", 0)]
    assert (d["job_file_present"], d["model_file_present"]) == (True, False)


def test_current_directory_member_has_an_empty_name(kv, tmp_path):
    data = tar_bytes([("./", tarfile.DIRTYPE, b""), ("./Proj/model", tarfile.REGTYPE, b"")])
    d = inspect(kv, write(tmp_path, data))
    assert entries(d)[0] == ("", "directory", 0)
    assert d["project_name"] is None


@pytest.mark.parametrize("fmt", [tarfile.GNU_FORMAT, tarfile.PAX_FORMAT, tarfile.USTAR_FORMAT])
def test_long_names_are_listed_once_in_full(kv, tmp_path, fmt):
    # ustar splits the name into prefix and name; GNU uses long-name records, PAX a path record.
    long_name = "Proj/" + "d" * 120 + "/" + "f" * 90
    members = [(long_name, tarfile.REGTYPE, b"xyz"), ("Proj/short", tarfile.REGTYPE, b"")]
    if fmt != tarfile.USTAR_FORMAT:
        long_name = "Proj/" + "n" * 300 + "/model"
        members = [(long_name, tarfile.REGTYPE, b"xyz"),
                   ("Proj/link", tarfile.SYMTYPE, b"", {"linkname": "t" * 200})]
    d = inspect(kv, write(tmp_path, tar_bytes(members, fmt=fmt)))
    assert d["entry_count"] == 2
    assert d["entries"][0] == {"name": long_name, "entry_type": "file", "bytes": 3}
    assert d["project_name"] == "Proj"


def test_budget_bounds_the_listed_names_only(kv, tmp_path):
    big = ["P/" + f"{i:02d}" + "n" * 99_996 for i in range(22)]  # 100,000 bytes each
    data = tar_bytes(files(*big, "P/short", "P/Job"), fmt=tarfile.PAX_FORMAT)
    path = write(tmp_path, data)
    d = inspect(kv, path)
    # 20 long names fit in 2,097,152 bytes; the 21st and 22nd do not; later short names still do.
    assert [e["name"] for e in d["entries"]] == big[:20] + ["P/short", "P/Job"]
    assert d["truncated"] is True
    assert (d["entry_count"], d["file_count"], d["job_file_present"]) == (24, 24, True)
    assert d["project_name"] == "P"

    s = kv.inspect(path, summary=True)["summary"]["data"]
    assert s["source_truncated"] is True
    assert s["entry_count"] == 24
    assert (s["entries"]["total"], s["entries"]["truncated"], len(s["entries"]["sample"])) == (22, True, 8)
    sample_name = s["entries"]["sample"][0]["name"]
    assert sample_name == big[0][:256] + "\u2026"


def test_summary_view(kv, tmp_path):
    data = tar_bytes(files(*(f"Proj/f{i}" for i in range(8))))
    path = write(tmp_path, gzip.compress(data))
    s = kv.inspect(path, summary=True)
    assert s["limitations"] == ["Archive inventory only; Icepak Classic model payloads, mesh, results, and solver "
                                "semantics are not decoded."]
    c = s["summary"]["data"]
    assert list(c) == ["project_name", "gzip_compressed", "entry_count", "file_count", "directory_count",
                       "uncompressed_bytes", "job_file_present", "model_file_present", "entries",
                       "source_truncated"]
    assert c["entries"] == {"total": 8, "truncated": False, "sample": [
        {"name": f"Proj/f{i}", "entry_type": "file", "bytes": 0} for i in range(8)]}
    assert (c["project_name"], c["gzip_compressed"], c["source_truncated"]) == ("Proj", True, False)


# --- the two containers


def test_gzip_wrapped_archive_gives_the_same_record(kv, tmp_path):
    data = tar_bytes([("Proj/model", tarfile.REGTYPE, os.urandom(5000)), ("Proj/job", tarfile.REGTYPE, b"")])
    plain = inspect(kv, write(tmp_path, data, "a.tzr"))
    wrapped = inspect(kv, write(tmp_path, gzip.compress(data), "b.tzr"))
    assert plain["gzip_compressed"] is False and wrapped["gzip_compressed"] is True
    wrapped["gzip_compressed"] = False
    assert wrapped == plain


def test_gzip_members_in_sequence_are_one_stream(kv, tmp_path):
    # As gzip -d reads it: the archive split over two members, then trailing zeros.
    data = tar_bytes(files(*(f"P/f{i}" for i in range(30))))
    path = write(tmp_path, gzip.compress(data[:5120]) + gzip.compress(data[5120:]) + b"\0" * 64)
    assert inspect(kv, path)["entry_count"] == 30


def test_scan_finds_both_containers(kv, tmp_path):
    data = tar_bytes(files("Proj/model"))
    write(tmp_path, data, "plain.tzr")
    write(tmp_path, gzip.compress(data), "packed.TZR")
    write(tmp_path, b"not an archive", "notes.txt")
    full = sorted(kv.scan([str(tmp_path)]), key=lambda r: r["file_name"])
    assert [(r["file_name"], r["summary"]["data"]["gzip_compressed"]) for r in full] == [
        ("packed.TZR", True), ("plain.tzr", False)]
    summary = kv.scan([str(tmp_path)], summary=True)
    assert sorted(r["summary"]["data"]["entries"]["total"] for r in summary) == [1, 1]
    assert all(r["view"] == "summary" and r["format"] == "icepak-tzr" for r in summary)


# --- failures


@pytest.mark.parametrize("content, message", [
    (b"", TOO_SHORT),
    (b"\x1f", TOO_SHORT),
    (b"\0" * 512, NO_ENTRIES),
    (b"\0" * 10240, NO_ENTRIES),
    (gzip.compress(b"\0" * 10240), NO_ENTRIES),
    (gzip.compress(b""), NO_ENTRIES),
    (b"ab", CUT_HEADER),
    (b"x" * 511, CUT_HEADER),
])
def test_fixed_messages_and_short_archives(kv, tmp_path, content, message):
    assert error_of(kv, write(tmp_path, content)) == message


def test_directory_is_too_short(kv, tmp_path):
    d = tmp_path / "dir.tzr"
    d.mkdir()
    assert error_of(kv, str(d)) == TOO_SHORT


def test_missing_file_is_io(kv, tmp_path):
    assert error_of(kv, str(tmp_path / "missing.tzr")) == "io error: No such file or directory (os error 2)"


def corrupt(data, offset, field):
    """One header at `offset` with `field` (offset, bytes) replaced and its checksum made right."""
    block = bytearray(data[offset:offset + 512])
    block[field[0]:field[0] + len(field[1])] = field[1]
    block[148:156] = b" " * 8
    block[148:155] = b"%06o\0" % sum(block)
    return data[:offset] + bytes(block) + data[offset + 512:]


@pytest.mark.parametrize("damage, message", [
    (lambda d: d[:100] + b"X" + d[101:], "io error: tar header checksum mismatch"),
    (lambda d: corrupt(d, 0, (124, b"0000000012a\0")), "io error: invalid size field in tar header"),
    (lambda d: corrupt(d, 0, (124, b"\xff" * 12)), "io error: invalid size field in tar header (negative)"),
    (lambda d: d[:1200], CUT_DATA),
    (lambda d: d[:1024 + 100], CUT_DATA),
    (lambda d: d[:1024 + 512 + 200], CUT_HEADER),
])
def test_damaged_tar_is_io(kv, tmp_path, damage, message):
    data = tar_bytes([("P/a", tarfile.REGTYPE, b"x" * 1000), ("P/b", tarfile.REGTYPE, b"")])
    damaged = damage(data)
    assert error_of(kv, write(tmp_path, damaged, "plain.tzr")).startswith(message)
    # through gzip the same fault reads the same
    assert error_of(kv, write(tmp_path, gzip.compress(damaged), "packed.tzr")).startswith(message)


def test_member_size_beyond_the_file_is_cut_data(kv, tmp_path):
    data = tar_bytes(files("P/a"))
    huge = corrupt(data, 0, (124, b"\x80" + b"\0" * 3 + b"\x10" + b"\0" * 7))  # 2**60 bytes
    assert error_of(kv, write(tmp_path, huge)) == CUT_DATA


def test_base256_size_is_read(kv, tmp_path):
    data = tar_bytes([("P/a", tarfile.REGTYPE, b"y" * 600), ("P/b", tarfile.REGTYPE, b"")])
    d = inspect(kv, write(tmp_path, corrupt(data, 0, (124, b"\x80" + b"\0" * 9 + b"\x02\x58"))))
    assert entries(d) == [("P/a", "file", 600), ("P/b", "file", 0)]


@pytest.mark.parametrize("damage, message", [
    (lambda g: g[:2] + b"\x07" + g[3:], "io error: corrupt gzip stream: unknown compression method"),
    (lambda g: g[:3] + b"\xe0" + g[4:], "io error: corrupt gzip stream: unknown header flags set"),
    (lambda g: g[:10] + b"\xff" * 8 + g[18:], "io error: corrupt gzip stream: "),
    (lambda g: g[:-8] + bytes([g[-8] ^ 1]) + g[-7:], "io error: corrupt gzip stream: incorrect data check"),
    (lambda g: g[:len(g) // 2], "io error: gzip stream ended unexpectedly"),
    (lambda g: g[:2], "io error: gzip stream ended unexpectedly"),
])
def test_corrupt_gzip_is_io(kv, tmp_path, damage, message):
    # Without an end-of-archive block, the reader needs every byte of the stream.
    data = tar_bytes(files("P/a", "P/b"))[:1024]
    assert error_of(kv, write(tmp_path, damage(gzip.compress(data)))).startswith(message)


def test_gzip_fault_after_the_end_of_archive_is_not_read(kv, tmp_path):
    data = tar_bytes(files("P/a"))
    raw = zlib.compressobj(6, zlib.DEFLATED, -15)
    body = raw.compress(data) + raw.flush(zlib.Z_FULL_FLUSH)
    # the deflate stream goes on with a block of the reserved type, after the whole archive
    packed = b"\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff" + body + b"\x07\xff\xff\xff"
    assert inspect(kv, write(tmp_path, packed))["entry_count"] == 1


def test_first_failure_ends_a_scan(kv, tmp_path):
    write(tmp_path, tar_bytes(files("P/a")), "good.tzr")
    write(tmp_path, b"\0" * 512, "empty.tzr")
    with pytest.raises(RuntimeError, match=NO_ENTRIES):
        kv.scan([str(tmp_path)])
