"""Builders of small HDF5 files for the Fluent and Mechanical tests (h5py)."""
import struct

import h5py
import numpy as np


def fixed_string_attr(obj, name, raw, size, pad):
    """A scalar attribute of a fixed-length string type with the given padding, written as raw
    bytes (no conversion), so that the padding bytes are exactly `raw`."""
    tid = h5py.h5t.C_S1.copy()
    tid.set_size(size)
    tid.set_strpad(pad)
    space = h5py.h5s.create(h5py.h5s.SCALAR)
    aid = h5py.h5a.create(obj.id, name.encode(), tid, space)
    aid.write(np.array(raw, dtype=f"S{size}"), mtype=tid)


def raw_typed_attr(obj, name, tid):
    """A scalar attribute of an element type h5py's high-level API cannot make (left zero)."""
    h5py.h5a.create(obj.id, name.encode(), tid, h5py.h5s.create(h5py.h5s.SCALAR))


def raw_typed_dataset(group, name, tid, shape=(2,)):
    """A dataset of an element type h5py's high-level API cannot make."""
    h5py.h5d.create(group.id, name.encode(), tid, h5py.h5s.create_simple(shape))


def damaged_base(path):
    """A small file in the oldest format; its global heap holds the string "case" of the
    attribute /setup:name. The same bytes come out on every run."""
    with h5py.File(path, "w", libver="earliest", track_order=False) as f:
        f.attrs["version"] = np.int32(3)
        g = f.create_group("setup", track_order=False)
        g.attrs["name"] = "case"
        g.create_dataset("values", data=np.arange(4, dtype="f8"), track_times=False)
        f.create_dataset("mesh", data=np.arange(6, dtype="i4").reshape(2, 3), track_times=False)


def _patch_heap(path, delta, value):
    data = bytearray(open(path, "rb").read())
    # A global heap object: index (2), reference count (2), reserved (4), size (8), data.
    at = data.index(b"\x04\x00\x00\x00\x00\x00\x00\x00case")
    data[at + delta] = value
    open(path, "wb").write(data)


def write_crashing_file(path):
    """The fill value message (version 3) of a dataset claims a value of 256 MiB: HDF5 1.10 copies
    that many bytes from its copy of the object header when it opens the dataset in the walk,
    runs off the end of the reader's heap and dies of SIGSEGV."""
    with h5py.File(path, "w", libver="latest", track_order=False) as f:
        f.attrs["version"] = np.int32(3)
        f.create_dataset("filled", shape=(4,), dtype="<i8", fillvalue=7, track_times=False)
    data = bytearray(open(path, "rb").read())
    # The message's body: version 3, flags (a value is defined), the value's size, the value.
    at = data.index(b"\x03\x2a" + struct.pack("<Iq", 8, 7)) + 2
    data[at:at + 4] = struct.pack("<I", 1 << 28)
    _reseal_header_chunk(data, at)
    open(path, "wb").write(data)


def write_looping_file(path):
    """The size of the heap's free-space object no longer fits the collection: HDF5 1.10
    loops forever while it loads the heap to read the attribute."""
    damaged_base(path)
    _patch_heap(path, 24, 104)


PREFIX = b"\x01\x00\x00\x00"  # the 4 bytes before the content of a named stream


def utf16_stream(text, prefix=PREFIX):
    """A named stream's bytes: the prefix, then the text in UTF-16 little-endian."""
    return np.frombuffer(prefix + text.encode("utf-16-le", "surrogatepass"), dtype="u1")


def mechdb(path, version=None, inventory=None, part=None, extra=None):
    """A Mechanical database with the given named streams (bytes or arrays); `extra` maps other
    dataset paths to data."""
    with h5py.File(path, "w") as f:
        for name, data in [("Version Info Stream", version), ("DS Objects Information", inventory),
                           ("Part Manager Stream", part)]:
            if data is not None:
                f[name] = np.frombuffer(data, dtype="u1") if isinstance(data, bytes) else data
        for name, data in (extra or {}).items():
            f[name] = data
    return path


# ---- damage that HDF5 1.10 does not notice ----

def _lookup3(data, initval=0):
    """Bob Jenkins' lookup3 hash (hashlittle), the checksum of HDF5's newer metadata blocks."""
    def rot(x, k):
        return ((x << k) | (x >> (32 - k))) & 0xFFFFFFFF

    def mix(a, b, c):
        a = (a - c) & 0xFFFFFFFF; a ^= rot(c, 4); c = (c + b) & 0xFFFFFFFF
        b = (b - a) & 0xFFFFFFFF; b ^= rot(a, 6); a = (a + c) & 0xFFFFFFFF
        c = (c - b) & 0xFFFFFFFF; c ^= rot(b, 8); b = (b + a) & 0xFFFFFFFF
        a = (a - c) & 0xFFFFFFFF; a ^= rot(c, 16); c = (c + b) & 0xFFFFFFFF
        b = (b - a) & 0xFFFFFFFF; b ^= rot(a, 19); a = (a + c) & 0xFFFFFFFF
        c = (c - b) & 0xFFFFFFFF; c ^= rot(b, 4); b = (b + a) & 0xFFFFFFFF
        return a, b, c

    def final(a, b, c):
        c ^= b; c = (c - rot(b, 14)) & 0xFFFFFFFF
        a ^= c; a = (a - rot(c, 11)) & 0xFFFFFFFF
        b ^= a; b = (b - rot(a, 25)) & 0xFFFFFFFF
        c ^= b; c = (c - rot(b, 16)) & 0xFFFFFFFF
        a ^= c; a = (a - rot(c, 4)) & 0xFFFFFFFF
        b ^= a; b = (b - rot(a, 14)) & 0xFFFFFFFF
        c ^= b; c = (c - rot(b, 24)) & 0xFFFFFFFF
        return c

    a = b = c = (0xDEADBEEF + len(data) + initval) & 0xFFFFFFFF
    words = lambda k: struct.unpack_from("<3I", data.ljust(k + 12, b"\0"), k)  # noqa: E731
    k = 0
    while len(data) - k > 12:
        x, y, z = words(k)
        a, b, c = mix((a + x) & 0xFFFFFFFF, (b + y) & 0xFFFFFFFF, (c + z) & 0xFFFFFFFF)
        k += 12
    if len(data) == k:
        return c
    x, y, z = words(k)
    return final((a + x) & 0xFFFFFFFF, (b + y) & 0xFFFFFFFF, (c + z) & 0xFFFFFFFF)


def _reseal_header_chunk(data, at):
    """Writes the checksum of the version-2 object header whose first chunk holds byte `at`."""
    start = data.rindex(b"OHDR", 0, at)
    flags = data[start + 5]
    width = 1 << (flags & 3)
    prefix = 6 + (16 if flags & 0x20 else 0) + (4 if flags & 0x10 else 0)
    size = int.from_bytes(data[start + prefix:start + prefix + width], "little")
    end = start + prefix + width + size
    assert start < at < end
    data[end:end + 4] = struct.pack("<I", _lookup3(bytes(data[start:end])))


def _attribute_message(data, name):
    """The place of the name of the attribute `name` (unique in `data`) in its message, and the
    message's version. Version 1: version, reserved, name, type and dataspace sizes (2 bytes
    each), then the name, the element type and the dataspace, each padded to 8 bytes. Version 3
    has no padding and an encoding byte before the name."""
    raw = name.encode() + b"\0"
    at = data.index(raw)
    assert data.find(raw, at + 1) < 0
    version = data[at - 8] if data[at - 8] == 1 else data[at - 9]
    assert version in (1, 3)
    return at, version


def overrun_attribute(path, name, by=0x200):
    """Enlarges the dataspace size field of the attribute message of `name` (in the file at
    `path`, unique there) by `by` bytes: HDF5 1.10 still decodes the dataspace from its place but
    takes the value from `by` bytes further on, beyond the message and, with the default, beyond
    the object header, out of whatever lies in memory after it."""
    data = bytearray(open(path, "rb").read())
    raw = name.encode() + b"\0"
    at, version = _attribute_message(data, name)
    field = at - 2 if version == 1 else at - 3
    assert int.from_bytes(data[field - 4:field - 2], "little") == len(raw)
    size = int.from_bytes(data[field:field + 2], "little")
    data[field:field + 2] = struct.pack("<H", size + by)
    if version == 3:
        _reseal_header_chunk(data, at)
    open(path, "wb").write(data)


def patch_attribute(path, name, part, at, fmt, value):
    """Writes `value`, packed as `fmt`, at byte `at` of the element type (`part` "type") or of the
    value ("value") of the attribute `name` (unique in the file at `path`), as the sizes in its
    message place them."""
    data = bytearray(open(path, "rb").read())
    start, version = _attribute_message(data, name)
    pad = (lambda n: (n + 7) // 8 * 8) if version == 1 else (lambda n: n)
    name_size, type_size, space_size = struct.unpack_from("<HHH", data, start - (6 if version == 1 else 7))
    type_at = start + pad(name_size)
    struct.pack_into(fmt, data, (type_at if part == "type" else type_at + pad(type_size) + pad(space_size)) + at, value)
    if version == 3:
        _reseal_header_chunk(data, start)
    open(path, "wb").write(data)


def patch_attribute_type(path, name, at, fmt, value):
    """Writes `value`, packed as `fmt`, at byte `at` of the element type of the attribute `name`
    (unique in the file at `path`). The type: the class (low 4 bits of byte 0), bit fields
    (bytes 1-3; byte 2 is a floating-point type's sign location), the size (bytes 4-7), then
    the properties: a fixed-point type's bit offset and precision (2 bytes each); a
    floating-point type's bit offset and precision, the location and size of its exponent and of
    its mantissa (1 byte each) and the exponent bias (4); a variable-length type's base type,
    whose own fields then start at byte 8."""
    patch_attribute(path, name, "type", at, fmt, value)


def stored_type(obj_id):
    """The element type of an open dataset or attribute as its file stores it (the library's
    encoding of a type is its kind and version, then the type as stored)."""
    return obj_id.get_type().encode()[2:]


def patch_after(path, marker, at, raw):
    """Writes `raw` at `at` bytes from `marker` (unique in the file at `path`), and the checksum
    of the version-2 object header that holds it, if the file has such headers."""
    data = bytearray(open(path, "rb").read())
    start = data.index(marker)
    assert data.find(marker, start + 1) < 0
    data[start + at:start + at + len(raw)] = raw
    if b"OHDR" in data:
        _reseal_header_chunk(data, start)
    open(path, "wb").write(data)


def oversized_chunk_mechdb(path, chunk=4_000_000):
    """A Mechanical database whose version stream (26 bytes, gzip-compressed in two chunks of 13,
    fixed maximum size 26) declares chunks of `chunk` elements in its layout message: HDF5 1.10
    inflates the first stored chunk, 13 bytes, into a buffer it takes for the whole chunk and
    hands back what lies beyond them as the rest of the stream."""
    text = "|2023|x|R2|"[:11]
    data = np.frombuffer(PREFIX + text.encode("utf-16-le"), dtype="u1")
    with h5py.File(path, "w") as f:
        f.create_dataset("Version Info Stream", data=data, chunks=(13,), maxshape=(26,), compression="gzip")
    raw = bytearray(open(path, "rb").read())
    # The layout message (type 8, 24 bytes): version 3, chunked, rank + 1 dimensions, the
    # address of the chunk index, then the chunk's dimensions (4 bytes each), the last being
    # the element size.
    at = raw.index(b"\x08\x00\x18\x00\x00\x00\x00\x00\x03\x02\x02") + 8 + 3 + 8
    assert raw[at:at + 8] == struct.pack("<II", 13, 1)
    raw[at:at + 4] = struct.pack("<I", chunk)
    open(path, "wb").write(raw)
    return path
