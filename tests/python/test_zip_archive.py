"""The ZIP archive reader, seen through the two readers built on it: member data through the
COMSOL reader (which reads "usedlicenses.txt" whole), names and directories through the pack
reader (which lists every entry)."""
import bz2
import lzma
import random
import struct
import zipfile
import zlib
from dataclasses import replace

import pytest

from conftest import run_python
from zipfixtures import (BZIP2, DEFLATE, LZMA, STORED, ZSTD, Rec, crafted_zip, deflated, sevenzip,
                         sevenzip_member, unicode_path_field, zstd_compress)

# Enough lines to cross several 64 KiB blocks on both sides of every decoder.
rng = random.Random(7)
LINES = [f"LIC-{i:06d}-{rng.getrandbits(64):016x}" for i in range(20_000)]
LICENSES = ("\n".join(LINES) + "\n").encode()


def licenses_of(kv, path):
    return kv.inspect(str(path), format="comsol-mph")["summary"]["data"]["used_licenses"]


def names_of(kv, path):
    return [e["name"] for e in kv.inspect(str(path), format="flotherm-pack")["summary"]["data"]["entries"]]


def zip_lzma(data):
    c = zipfile.LZMACompressor()  # the ZIP form: version, properties size, properties, data
    return c.compress(data) + c.flush()


COMPRESSORS = {
    STORED: lambda d: d,
    DEFLATE: deflated,
    BZIP2: bz2.compress,
    LZMA: zip_lzma,
    95: lambda d: lzma.compress(d, format=lzma.FORMAT_XZ),
    ZSTD: zstd_compress,
}


@pytest.mark.parametrize("how", ["zipfile-stored", "zipfile-deflate", "zipfile-bzip2", "zipfile-lzma",
                                 "7zz-Deflate64", "7zz-PPMd", "7zz-XZ", "7zz-LZMA:eos=off", "crafted-zstd"])
def test_every_method_decodes(kv, tmp_path, how):
    path = tmp_path / "m.mph"
    tool, method = how.split("-", 1)
    if tool == "zipfile":
        compression = {"stored": zipfile.ZIP_STORED, "deflate": zipfile.ZIP_DEFLATED,
                       "bzip2": zipfile.ZIP_BZIP2, "lzma": zipfile.ZIP_LZMA}[method]
        with zipfile.ZipFile(path, "w", compression) as z:
            z.writestr("usedlicenses.txt", LICENSES)
            z.writestr("fileversion", b"")
    elif tool == "7zz":
        sevenzip(path, {"usedlicenses.txt": LICENSES, "fileversion": b""}, method)
    else:
        crafted_zip(path, [Rec("usedlicenses.txt", zstd_compress(LICENSES), plain=LICENSES, method=ZSTD),
                           Rec("fileversion", zstd_compress(b""), plain=b"", method=ZSTD)])
    with zipfile.ZipFile(path) as z:
        expected_method = {"Deflate64": 9, "PPMd": 98, "XZ": 95, "LZMA:eos=off": 14}.get(method)
        if expected_method is not None:
            assert z.getinfo("usedlicenses.txt").compress_type == expected_method
    assert licenses_of(kv, path) == LINES


@pytest.mark.parametrize("method", sorted(COMPRESSORS))
def test_member_data_is_checked(kv, tmp_path, method):
    data = COMPRESSORS[method](LICENSES)
    cases = {
        # the data decodes past the recorded size: refused, never produced
        "bigger": (Rec("usedlicenses.txt", data, plain=LICENSES, method=method, usize=1000),
                   "decodes to more than its recorded size of 1000 bytes"),
        "crc": (Rec("usedlicenses.txt", data, plain=LICENSES, method=method, crc=zlib.crc32(LICENSES) ^ 1),
                "CRC-32 mismatch"),
        "cut": (Rec("usedlicenses.txt", data[: len(data) // 2], plain=LICENSES, method=method), ""),
    }
    for what, (rec, message) in cases.items():
        rec.flags = 2 if method == LZMA else 0  # the ZIP form of LZMA data that ends in a marker
        path = crafted_zip(tmp_path / f"{what}.mph", [rec])
        with pytest.raises(RuntimeError, match=r'^io error: .*member "usedlicenses.txt"') as e:
            licenses_of(kv, path)
        assert message in str(e.value), what


@pytest.mark.parametrize("method", sorted(COMPRESSORS))
def test_empty_member_without_data(kv, tmp_path, method):
    path = crafted_zip(tmp_path / "e.mph", [Rec("usedlicenses.txt", b"", method=method)])
    assert licenses_of(kv, path) == []


@pytest.mark.parametrize("method", ["Deflate64", "PPMd"])
def test_library_decoded_methods_check_their_data(kv, tmp_path, method):
    path = sevenzip(tmp_path / "m.mph", {"usedlicenses.txt": LICENSES}, method)
    raw = bytearray(path.read_bytes())
    # Damage the recorded CRC-32 in the central directory.
    cd = raw.rindex(b"PK\x01\x02")
    raw[cd + 16] ^= 0xFF
    path.write_bytes(raw)
    with pytest.raises(RuntimeError, match=r'^io error: .*member "usedlicenses.txt"'):
        licenses_of(kv, path)


def test_library_decoded_members_end_where_their_recorded_size_ends(kv, tmp_path):
    # As deflate data must, these streams must end, with their final block, at the recorded size.
    d64 = sevenzip_member(tmp_path, "usedlicenses.txt", LICENSES, "Deflate64")
    ppmd = sevenzip_member(tmp_path, "usedlicenses.txt", LICENSES, "PPMd")
    empty_ppmd = sevenzip_member(tmp_path, "usedlicenses.txt", b"", "PPMd", streamed=True)
    assert (d64.method, ppmd.method, empty_ppmd.method, len(empty_ppmd.data)) == (9, 98, 98, 7)
    head = LICENSES[:1000]  # the recorded size and CRC-32 of a prefix of the data
    cases = {
        "Deflate64": (d64, LINES),
        "Deflate64, empty": (Rec("usedlicenses.txt", b"\x03\x00", plain=b"", method=9), []),  # a final empty block
        "Deflate64 decoding past the recorded size": (
            replace(d64, plain=head), 'member "usedlicenses.txt" decodes to more than its recorded size of 1000 bytes'),
        "Deflate64 without its last byte, the end of its block": (
            replace(d64, data=d64.data[:-1]), 'truncated Deflate64 data in member "usedlicenses.txt"'),
        "Deflate64, empty, with data that is no stream": (
            Rec("usedlicenses.txt", b"not deflate data", plain=b"", method=9),
            'invalid Deflate64 data in member "usedlicenses.txt"'),
        "PPMd": (ppmd, LINES),
        "PPMd decoding past the recorded size": (replace(ppmd, plain=head), 'invalid PPMd data in member "usedlicenses.txt"'),
        "PPMd without its last byte": (replace(ppmd, data=ppmd.data[:-1]), 'invalid PPMd data in member "usedlicenses.txt"'),
        "PPMd, empty: the header and the end mark": (empty_ppmd, []),
        "PPMd recorded as empty, holding a whole stream": (
            replace(ppmd, plain=b""), 'invalid PPMd data in member "usedlicenses.txt"'),
        "PPMd recorded as empty, holding a header and no end mark": (
            replace(empty_ppmd, data=empty_ppmd.data[:2] + b"not a stream"),
            'invalid PPMd data in member "usedlicenses.txt"'),
    }
    for what, (rec, expected) in cases.items():
        path = crafted_zip(tmp_path / "m.mph", [rec])
        if isinstance(expected, list):
            assert licenses_of(kv, path) == expected, what
            continue
        with pytest.raises(RuntimeError) as e:
            licenses_of(kv, path)
        assert str(e.value) == "io error: " + expected, what


def test_library_decoded_members_print_nothing(tmp_path):
    # The decoding library reports on the C library's stderr, even for a good Deflate64 member
    # read to its end; nothing of that may show, and stderr must work as before afterwards.
    d64 = sevenzip_member(tmp_path, "usedlicenses.txt", LICENSES, "Deflate64")
    good = crafted_zip(tmp_path / "good.mph", [d64])
    cut = crafted_zip(tmp_path / "cut.mph", [replace(d64, data=d64.data[:-1])])
    r = run_python(f"""if True:
        import ctypes, _korvane
        print(len(_korvane.inspect({str(good)!r}, format="comsol-mph")["summary"]["data"]["used_licenses"]))
        try:
            _korvane.inspect({str(cut)!r}, format="comsol-mph")
        except RuntimeError as e:
            print(e)
        libc = ctypes.CDLL(None)
        libc.fputs.argtypes = [ctypes.c_char_p, ctypes.c_void_p]
        libc.fputs(b"after\\n", ctypes.c_void_p.in_dll(libc, "stderr"))
        """)
    assert r.stdout == f'{len(LINES)}\nio error: truncated Deflate64 data in member "usedlicenses.txt"\n', r.stderr
    assert r.stderr == "after\n"


@pytest.mark.parametrize("method", ["Deflate64", "PPMd"])
def test_library_decoded_methods_in_archives_of_every_shape(kv, tmp_path, method):
    # These members are decoded by a library that would judge the archive's end records by its
    # own, stricter rules; every shape this reader accepts must read them as it reads deflate.
    project = ("$begin 'AnsoftProject'\nProjectName='Shapes'\n" + "Note='padding'\n" * 5000 +
               "$end 'AnsoftProject'\n").encode()
    members = [sevenzip_member(tmp_path, "p.aedt", project, method),
               sevenzip_member(tmp_path, "usedlicenses.txt", LICENSES, method)]
    assert {r.method for r in members} == {9 if method == "Deflate64" else 98}
    many = members + [Rec(f"e/{i}") for i in range(70_000)]
    shapes = {
        "ZIP64 locator counting 0 disks": dict(recs=members, zip64_end=True, locator_disks=0),
        "ZIP64 end record with 0 records on this disk": dict(recs=members, zip64_end=True, disk_count=0),
        "end record signature inside the comment": dict(recs=members, comment=b"c PK\x05\x06 and more text"),
        "more than 65,535 members without ZIP64": dict(recs=many, count=len(many) & 0xFFFF),
    }
    for what, shape in shapes.items():
        path = crafted_zip(tmp_path / "s.aedtz", **shape)
        assert licenses_of(kv, path) == LINES, what
        d = kv.inspect(str(path))["summary"]["data"]
        assert (d["source_member"], d["project_name"]) == ("p.aedt", "Shapes"), what


def test_library_decoded_member_data_is_bounded(kv, tmp_path):
    # Compressed data past 512 MiB is refused before any of it is read (the file is sparse).
    size = (512 << 20) + 1
    raw = crafted_zip(tmp_path / "b.aedtz", [Rec("p.aedt", b"", usize=1000, csize=size, method=9)]).read_bytes()
    cd_offset = raw.index(b"PK\x01\x02")
    end = raw.index(b"PK\x05\x06")
    with open(tmp_path / "b.aedtz", "wb") as f:
        f.write(raw[:cd_offset])
        f.seek(size, 1)
        f.write(raw[cd_offset:end + 16] + struct.pack("<I", cd_offset + size) + raw[end + 20:])
    with pytest.raises(RuntimeError) as e:
        kv.inspect(str(tmp_path / "b.aedtz"))
    assert str(e.value) == ('io error: the Deflate64 decoder is given at most 536870912 bytes of compressed data'
                            ' in member "p.aedt"')


@pytest.mark.parametrize("end_marker", [True, False])
def test_lzma_dictionary_larger_than_the_member(kv, tmp_path, end_marker):
    # The ZIP form of LZMA: version, properties size, then lc/lp/pb and the dictionary size.
    if end_marker:
        rec = Rec("usedlicenses.txt", zip_lzma(LICENSES), plain=LICENSES, method=LZMA, flags=2)
    else:
        rec = sevenzip_member(tmp_path, "usedlicenses.txt", LICENSES, "LZMA:eos=off")
        assert (rec.method, rec.flags) == (LZMA, 0)
    huge = struct.pack("<I", 1536 << 20)
    rec.data = rec.data[:5] + huge + rec.data[9:]
    assert licenses_of(kv, crafted_zip(tmp_path / "l.mph", [rec])) == LINES

    # A member as large as such a dictionary would need more decoder memory than allowed.
    big = Rec("p.aedt", rec.data, usize=3 << 30, method=LZMA, flags=rec.flags)
    with pytest.raises(RuntimeError) as e:
        kv.inspect(str(crafted_zip(tmp_path / "l.aedtz", [big])))
    assert str(e.value) == 'io error: LZMA data needs more decoder memory than allowed in member "p.aedt"'


def test_members_that_cannot_be_opened(kv, tmp_path):
    enc = sevenzip(tmp_path / "enc.mph", {"a.bin": b"data"}, "Deflate", password="pw")
    aes = crafted_zip(tmp_path / "aes.mph", [Rec("a.bin", b"x" * 20, method=99)])
    # a local header whose extra field would run past the end of the file
    long_extra = tmp_path / "x.mph"
    raw = bytearray(crafted_zip(long_extra, [Rec("a.bin", b"x")]).read_bytes())
    raw[28:30] = b"\xff\xff"
    long_extra.write_bytes(raw)
    cases = [
        (enc, 'member "a.bin" is encrypted'),
        (aes, 'member "a.bin" is encrypted'),
        (crafted_zip(tmp_path / "m.mph", [Rec("a.bin", b"x", method=6)]),
         'member "a.bin" uses unsupported compression method 6'),
        (crafted_zip(tmp_path / "h.mph", [Rec("a.bin", b"x", local_signature=b"XXXX")]),
         'damaged local header of member "a.bin"'),
        (crafted_zip(tmp_path / "c.mph", [Rec("a.bin", b"x", flags=1, local_flags=0)]),
         'member "a.bin" is encrypted'),
        (long_extra, 'damaged local header of member "a.bin"'),
    ]
    for path, message in cases:
        for fmt in ("comsol-mph", "flotherm-pack"):
            with pytest.raises(RuntimeError) as e:
                kv.inspect(str(path), format=fmt)
            assert str(e.value) == "zip error: " + message


def test_recorded_size_past_the_end_fails_only_when_read(kv, tmp_path):
    # Opening a member reads its local header alone, so a compressed size that runs past the
    # end of the file is only found when the data is read.
    path = crafted_zip(tmp_path / "p.zip", [Rec("P/a.bin", b"x", csize=10_000)])
    pack = kv.inspect(str(path), format="flotherm-pack")["summary"]["data"]
    assert [(e["name"], e["compressed_bytes"]) for e in pack["entries"]] == [("P/a.bin", 10_000)]
    assert kv.inspect(str(path), format="comsol-mph")["summary"]["data"]["entries"] == ["P/a.bin"]

    path = crafted_zip(tmp_path / "l.mph", [Rec("usedlicenses.txt", b"x", csize=10_000)])
    with pytest.raises(RuntimeError) as e:
        licenses_of(kv, path)
    assert str(e.value) == 'io error: the data of member "usedlicenses.txt" extends past the end of the archive'


def test_damaged_archives(kv, tmp_path):
    good = tmp_path / "good.zip"
    with zipfile.ZipFile(good, "w") as z:
        for i in range(5):
            z.writestr(f"m{i}", b"x" * 100)
    raw = good.read_bytes()
    end = raw.rindex(b"PK\x05\x06")
    cases = {
        "empty file": (b"", "end of central directory not found"),
        "cut in the middle": (raw[: len(raw) // 2], "end of central directory not found"),
        "directory cut short": (raw[: end - 30] + raw[end:], "outside the archive"),
        "count too high": (raw[:end + 8] + struct.pack("<HH", 6, 6) + raw[end + 12:], "announces 6"),
        "bad ZIP64 locator": (raw[:end] + b"PK\x06\x07" + struct.pack("<IQI", 0, 3, 1) + raw[end:],
                              "ZIP64 end of central directory record"),
    }
    for what, (data, message) in cases.items():
        path = tmp_path / "bad.pack"
        path.write_bytes(data)
        with pytest.raises(RuntimeError, match=r"^zip error: ") as e:
            kv.inspect(str(path))
        assert message in str(e.value), what

    # A comment that holds the end record's signature is no end record.
    with zipfile.ZipFile(good, "a") as z:
        z.comment = b"PK\x05\x06 looks like an end record" * 100
    assert len(names_of(kv, good)) == 5


def test_zip64_end_record_and_extra_fields(kv, tmp_path):
    path = crafted_zip(tmp_path / "z.pack", [
        Rec("P/", b""),
        Rec("P/big", b"stored bytes", zip64=True),
        Rec("P/huge", b"", usize=5 * 2**32, zip64=True),
    ], zip64_end=True)
    rec = kv.inspect(str(path))["summary"]["data"]
    assert [(e["name"], e["compressed_bytes"], e["uncompressed_bytes"]) for e in rec["entries"]] == [
        ("P/", 0, 0), ("P/big", 12, 12), ("P/huge", 0, 5 * 2**32)]

    # Python's zipfile writes the ZIP64 end record for more than 65535 members.
    many = tmp_path / "many.pack"
    with zipfile.ZipFile(many, "w") as z:
        for i in range(70_000):
            z.writestr(f"P/{i}", b"")
    assert kv.inspect(str(many))["summary"]["data"]["entry_count"] == 70_000


def test_member_names(kv, tmp_path):
    raw = "caf\u00e9".encode("cp437")
    path = crafted_zip(tmp_path / "n.pack", [
        Rec(raw),                                         # code page 437 without the flag
        Rec("\u00fc\u00df/\u4e2d".encode(), flags=0x800),  # UTF-8 with bit 11
        Rec(b"bad\xff", flags=0x800),                     # invalid UTF-8: replaced
        Rec(b"x\x81", extra=unicode_path_field(b"x\x81", "uni/\u00e9")),
        Rec(b"y\x81", extra=unicode_path_field(b"other", "ignored")),  # CRC of another name
        # "ü" in code page 437 and as flagged UTF-8 are one name: the later record wins.
        Rec(b"\x81", b"first"),
        Rec("\u00fc".encode(), b"second!", flags=0x800),
    ])
    rec = kv.inspect(str(path))["summary"]["data"]
    assert [e["name"] for e in rec["entries"]] == [
        "caf\u00e9", "\u00fc\u00df/\u4e2d", "bad\ufffd", "uni/\u00e9", "y\u00fc", "\u00fc"]
    assert rec["entries"][-1]["uncompressed_bytes"] == 7
    assert rec["entry_count"] == 6

    # Python writes bit 11 for non-ASCII names and code page 437 bytes otherwise.
    with zipfile.ZipFile(tmp_path / "py.pack", "w") as z:
        z.writestr("Proj/\u00e9t\u00e9.txt", b"")
        z.writestr("Proj/plain.txt", b"")
    assert names_of(kv, tmp_path / "py.pack") == ["Proj/\u00e9t\u00e9.txt", "Proj/plain.txt"]


# A self-extractor's stub of a few hundred bytes; the archive behind it keeps its own offsets.
STUB = b"#!/bin/sh\nexec unzip -o \"$0\"\n" + bytes(range(256)) * 2
PREFIXED = {"fileversion": b"1.0: COMSOL 6.2", "usedlicenses.txt": LICENSES, "model/mesh1.mphbin": b"\0" * 5000}


@pytest.mark.parametrize("shape", ["zipfile", "zip64", "7zz-Deflate64"])
def test_data_in_front_of_the_archive(kv, tmp_path, shape):
    archive = tmp_path / "a.zip"
    if shape == "zipfile":
        with zipfile.ZipFile(archive, "w") as z:
            for name, data in PREFIXED.items():
                z.writestr(name, data, zipfile.ZIP_DEFLATED if name == "usedlicenses.txt" else zipfile.ZIP_STORED)
    elif shape == "zip64":
        crafted_zip(archive, [Rec(name, deflated(data), plain=data, method=DEFLATE, zip64=True)
                              for name, data in PREFIXED.items()], zip64_end=True)
    else:
        sevenzip(archive, PREFIXED, "Deflate64")
    with zipfile.ZipFile(archive) as z:
        expected = [(i.filename, i.compress_size, i.file_size) for i in z.infolist()]
        if shape == "7zz-Deflate64":  # read through the Deflate64 decoder
            assert z.getinfo("usedlicenses.txt").compress_type == 9
    path = tmp_path / "a.mph"
    path.write_bytes(STUB + archive.read_bytes())

    comsol = kv.inspect(str(path), format="comsol-mph")["summary"]["data"]
    assert comsol["used_licenses"] == LINES
    assert comsol["saved_in"] == "COMSOL 6.2"
    assert comsol["size_breakdown"] == [{"bucket": "data", "bytes": len(LICENSES) + 15},
                                        {"bucket": "mesh", "bytes": 5000}]
    pack = kv.inspect(str(path), format="flotherm-pack")["summary"]["data"]
    assert [(e["name"], e["compressed_bytes"], e["uncompressed_bytes"]) for e in pack["entries"]] == expected


def test_data_in_front_that_the_directory_does_not_match(kv, tmp_path):
    archive = tmp_path / "a.zip"
    with zipfile.ZipFile(archive, "w") as z:
        z.writestr("P/a", b"a")
        z.writestr("P/b", b"b")
    raw = bytearray(STUB + archive.read_bytes())
    raw[raw.index(b"PK\x01\x02")] = ord("Q")  # the shifted place holds no directory record
    path = tmp_path / "a.pack"
    path.write_bytes(raw)
    with pytest.raises(RuntimeError) as e:
        kv.inspect(str(path))
    assert str(e.value) == "zip error: the central directory holds 0 records where its end record announces 2"
