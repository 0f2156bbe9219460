"""ZIP fixtures for the archive tests: records written byte by byte where a case needs control
over the directory, 7zz for the methods Python's zipfile lacks, and the zstd tool for zstd."""
import os
import shutil
import struct
import subprocess
import zipfile
import zlib
from dataclasses import dataclass, field

import pytest

STORED, DEFLATE, BZIP2, LZMA, ZSTD = 0, 8, 12, 14, 93


@dataclass
class Rec:
    """One member as the crafted archive records it. `data` is written as the member's data
    (already compressed for other methods); `plain` gives the CRC-32 and size when it differs."""
    name: bytes
    data: bytes = b""
    plain: bytes = None
    method: int = STORED
    flags: int = 0
    crc: int = None
    usize: int = None
    csize: int = None
    extra: bytes = b""          # central-directory extra area (after any ZIP64 field)
    zip64: bool = False         # sizes and offset saturated in the record, given in 0x0001
    local_signature: bytes = b"PK\x03\x04"
    local_flags: int = None

    def __post_init__(self):
        if isinstance(self.name, str):
            self.name = self.name.encode()


def crafted_zip(path, recs, zip64_end=False, count=None, comment=b"", locator_disks=1, disk_count=None):
    """`count` is the member count the end records announce (both of them unless `disk_count`
    gives the ZIP64 end record's count on this disk); `locator_disks` is the ZIP64 locator's
    total number of disks."""
    out, directory = bytearray(), bytearray()
    for r in recs:
        plain = r.data if r.plain is None else r.plain
        crc = zlib.crc32(plain) if r.crc is None else r.crc
        usize = len(plain) if r.usize is None else r.usize
        csize = len(r.data) if r.csize is None else r.csize
        offset = len(out)
        lflags = r.flags if r.local_flags is None else r.local_flags
        out += r.local_signature + struct.pack("<HHHHHIIIHH", 20, lflags, r.method, 0, 0, crc,
                                               min(csize, 0xFFFFFFFF), min(usize, 0xFFFFFFFF), len(r.name), 0)
        out += r.name + r.data
        extra = r.extra
        if r.zip64:
            extra = struct.pack("<HHQQQ", 1, 24, usize, csize, offset) + extra
        sat = 0xFFFFFFFF
        directory += b"PK\x01\x02" + struct.pack(
            "<HHHHHHIIIHHHHHII", 45, 45, r.flags, r.method, 0, 0, crc,
            sat if r.zip64 else csize, sat if r.zip64 else usize,
            len(r.name), len(extra), 0, 0, 0, 0, sat if r.zip64 else offset)
        directory += r.name + extra
    n = len(recs) if count is None else count
    on_disk = n if disk_count is None else disk_count
    cd_offset = len(out)
    out += directory
    if zip64_end:
        rec_at = len(out)
        out += b"PK\x06\x06" + struct.pack("<QHHIIQQQQ", 44, 45, 45, 0, 0, on_disk, n, len(directory), cd_offset)
        out += b"PK\x06\x07" + struct.pack("<IQI", 0, rec_at, locator_disks)
        out += b"PK\x05\x06" + struct.pack("<HHHHIIH", 0, 0, 0xFFFF, 0xFFFF, 0xFFFFFFFF, 0xFFFFFFFF, len(comment))
    else:
        out += b"PK\x05\x06" + struct.pack("<HHHHIIH", 0, 0, on_disk, n, len(directory), cd_offset, len(comment))
    out += comment
    with open(path, "wb") as f:
        f.write(out)
    return path


def deflated(data):
    c = zlib.compressobj(9, zlib.DEFLATED, -15)
    return c.compress(data) + c.flush()


def unicode_path_field(raw_name, text, crc=None, version=1):
    body = bytes([version]) + struct.pack("<I", zlib.crc32(raw_name) if crc is None else crc) + text.encode()
    return struct.pack("<HH", 0x7075, len(body)) + body


def need_tool(name):
    if shutil.which(name) is None:
        pytest.skip(f"{name} is not installed")


def sevenzip(path, files, method, password=None):
    """Writes `files` (name -> bytes) into a ZIP archive with 7zz's method `method`."""
    need_tool("7zz")
    src = str(path) + ".src"
    os.makedirs(src)
    for name, data in files.items():
        p = os.path.join(src, name)
        os.makedirs(os.path.dirname(p), exist_ok=True)
        with open(p, "wb") as f:
            f.write(data)
    cmd = ["7zz", "a", "-tzip", f"-mm={method}", os.path.abspath(path)] + list(files)
    if password is not None:
        cmd.insert(3, f"-p{password}")
    subprocess.run(cmd, cwd=src, check=True, capture_output=True)
    shutil.rmtree(src)
    return path


def sevenzip_member(tmp_path, name, data, method, streamed=False):
    """A Rec named `name` holding `data` as 7zz's method `method` compresses it, for crafted
    archives with members in the methods only 7zz writes. `streamed`: 7zz reads the data from
    standard input, not knowing its size beforehand, and so compresses even empty data."""
    path = tmp_path / "member.src.zip"
    if streamed:
        need_tool("7zz")
        subprocess.run(["7zz", "a", "-tzip", f"-mm={method}", "-sim", str(path)], input=data, check=True,
                       capture_output=True)
    else:
        sevenzip(path, {"m": data}, method)
    raw = path.read_bytes()
    with zipfile.ZipFile(path) as z:
        info = z.getinfo("m")
    name_len, extra_len = struct.unpack_from("<HH", raw, info.header_offset + 26)
    start = info.header_offset + 30 + name_len + extra_len
    path.unlink()
    return Rec(name, raw[start:start + info.compress_size], plain=data, method=info.compress_type,
               flags=info.flag_bits & 0x0006)  # the method's option bits (LZMA's end marker)


def zstd_compress(data):
    need_tool("zstd")
    return subprocess.run(["zstd", "-q", "-c", "-"], input=data, check=True, capture_output=True).stdout
