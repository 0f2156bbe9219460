"""Builders of small HDF5 files for the Fluent and Mechanical tests (h5py)."""
import re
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
    loops forever while it loads the heap to read the attribute. The string's characters are
    made big-endian (bytes, so the same characters), so that they are not of the type strings
    are read as and the library converts them."""
    damaged_base(path)
    _patch_heap(path, 24, 104)
    patch_attribute(path, "name", "type", 8 + 1, "<B", 1)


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
    """Writes `value`, packed as `fmt`, at byte `at` of the message (`part` "message": its version,
    flags and the sizes of the name, type and dataspace at 2, 4 and 6), of the element type
    ("type"), of the dataspace ("space") or of the value ("value") of the attribute `name` (unique
    in the file at `path`), as the sizes in its message place them."""
    data = bytearray(open(path, "rb").read())
    start, version = _attribute_message(data, name)
    pad = (lambda n: (n + 7) // 8 * 8) if version == 1 else (lambda n: n)
    head = start - (8 if version == 1 else 9)
    name_size, type_size, space_size = struct.unpack_from("<HHH", data, head + 2)
    type_at = start + pad(name_size)
    where = {"message": head, "type": type_at, "space": type_at + pad(type_size),
             "value": type_at + pad(type_size) + pad(space_size)}[part]
    struct.pack_into(fmt, data, where + at, value)
    if version == 3:
        _reseal(data, start)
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


# ---- links and dense storage as stored (8-byte addresses and lengths) ----

def _seal(data, start, end):
    """Writes at `end` the checksum of data[start:end]."""
    data[end:end + 4] = struct.pack("<I", _lookup3(bytes(data[start:end])))


def _heap_header(data, at):
    """The fields of the fractal heap header at `at` that locate its blocks and IDs."""
    assert data[at:at + 4] == b"FRHP"
    width, start, max_direct, max_index = struct.unpack_from("<HQQH", data, at + 110)
    max_managed = struct.unpack_from("<I", data, at + 10)[0]
    return {"checksummed": data[at + 9] & 2, "man_size": struct.unpack_from("<Q", data, at + 46)[0],
            "width": width, "start": start, "offset_size": (max_index + 7) // 8,
            "length_size": min((max_direct.bit_length() + 6) // 8, (max_managed.bit_length() - 1) // 8 + 1)}


def _reseal_direct_block(data, at):
    """Writes the checksum of the fractal heap direct block that holds byte `at`: that of the
    whole block with the checksum's place zeroed. The block's size follows from its offset in
    the heap: rows of `width` blocks, two rows of the starting size, then doubling."""
    start = data.rindex(b"FHDB", 0, at)
    heap = _heap_header(data, struct.unpack_from("<Q", data, start + 5)[0])
    n = heap["offset_size"]
    offset = int.from_bytes(data[start + 13:start + 13 + n], "little")
    first_row = heap["start"] * heap["width"]
    size = heap["start"] if offset < first_row else heap["start"] << (offset.bit_length() - first_row.bit_length())
    assert start < at < start + size
    if heap["checksummed"]:
        field = start + 13 + n
        data[field:field + 4] = b"\0\0\0\0"
        data[field:field + 4] = struct.pack("<I", _lookup3(bytes(data[start:start + size])))


def _reseal(data, at):
    """Writes the checksum of the object header chunk or heap block that holds byte `at`. A
    further chunk of a header ("OCHK", its messages, its checksum) has its size in the
    continuation message that leads to it (address and length, 8 bytes each)."""
    owner = max(data.rfind(b"OHDR", 0, at), data.rfind(b"OCHK", 0, at), data.rfind(b"FHDB", 0, at))
    kind = data[owner:owner + 4]
    if kind == b"FHDB":
        _reseal_direct_block(data, at)
    elif kind == b"OHDR":
        _reseal_header_chunk(data, at)
    else:
        size = struct.unpack_from("<Q", data, data.index(struct.pack("<Q", owner)) + 8)[0]
        assert owner < at < owner + size - 4
        _seal(data, owner, owner + size - 4)


def _leaf(data, record_type):
    """The only leaf of the one version-2 B-tree of `record_type` (5: links by name, 8:
    attributes by name) in `data`: its records' start, their number and size."""
    header = data.index(b"BTHD\x00" + bytes([record_type]))
    assert data.find(b"BTHD\x00" + bytes([record_type]), header + 1) < 0
    size, depth, root, count = struct.unpack_from("<HHxxQH", data, header + 10)
    assert depth == 0 and data[root:root + 6] == b"BTLF\x00" + bytes([record_type])
    return root + 6, count, size


def patch_heap_id(path, record_type, offset=None, length=None):
    """Sets the heap offset or the length in the heap ID of the first record of the name index
    (`record_type` 5 for links, 8 for attributes) of the only dense storage of that kind in the
    file at `path`, and reseals the index's leaf."""
    data = bytearray(open(path, "rb").read())
    at, count, size = _leaf(data, record_type)
    id_at = at + (4 if record_type == 5 else 0)
    assert data[id_at] == 0  # a managed object
    # The heap IDs of links take 7 bytes, those of attributes 8.
    heaps = [m.start() for m in re.finditer(b"FRHP\x00" + bytes([7 if record_type == 5 else 8, 0]), data)]
    assert len(heaps) == 1
    heap = _heap_header(data, heaps[0])
    n, m = heap["offset_size"], heap["length_size"]
    if offset is not None:
        data[id_at + 1:id_at + 1 + n] = offset(heap["man_size"]).to_bytes(n, "little")
    if length is not None:
        data[id_at + 1 + n:id_at + 1 + n + m] = length.to_bytes(m, "little")
    _seal(data, at - 6, at + count * size)
    open(path, "wb").write(data)


def link_message(data, name):
    """The place of the link message of `name` (unique in `data`): its start and the offsets of
    its fields (name length, name, the value after it). Version 1, flags, then the link type,
    creation order (8 bytes) and character set when flagged, the name's length in 1 to 8
    bytes, the name."""
    raw = name.encode()
    at = data.index(raw)
    assert data.find(raw, at + 1) < 0
    for start in range(at - 2, max(at - 16, 0), -1):
        flags = data[start + 1]
        if data[start] != 1 or flags & ~0x1F:
            continue
        field = start + 2 + (1 if flags & 8 else 0) + (8 if flags & 4 else 0) + (1 if flags & 0x10 else 0)
        width = 1 << (flags & 3)
        if field + width == at and int.from_bytes(data[field:at], "little") == len(raw):
            return {"start": start, "type": start + 2 if flags & 8 else None, "length": field, "width": width,
                    "value": at + len(raw)}
    raise AssertionError(f"no link message of {name}")


def patch_link(path, name, field, fmt, value, delta=0):
    """Writes `value`, packed as `fmt`, `delta` bytes after `field` of the link message of
    `name` ("start", "type", "length" or "value", as `link_message` gives them), and reseals
    what holds the message."""
    data = bytearray(open(path, "rb").read())
    at = link_message(data, name)[field] + delta
    struct.pack_into(fmt, data, at, value)
    _reseal(data, at)
    open(path, "wb").write(data)


def overrun_dense_attribute(path, name, by=500):
    """As `overrun_attribute`, for an attribute whose message is an object of a fractal heap."""
    data = bytearray(open(path, "rb").read())
    at, version = _attribute_message(data, name)
    assert version == 3
    field = at - 3
    size = int.from_bytes(data[field:field + 2], "little")
    data[field:field + 2] = struct.pack("<H", size + by)
    _reseal_direct_block(data, at)
    open(path, "wb").write(data)


def unend_group_name(path, name):
    """Writes "N" over the local heap data of an older group from the name `name` (unique in
    the file) to the end of the data, so that the name no longer ends inside it, and empties
    the heap's free list, whose blocks lay in what is overwritten. The local heap: "HEAP",
    version, 3 reserved bytes, data size, free list offset (1: none), data address."""
    data = bytearray(open(path, "rb").read())
    at = data.index(name.encode() + b"\0")
    heap, size, start = next((h.start(), size, start) for h in re.finditer(b"HEAP\x00", data)
                             for size, _, start in [struct.unpack_from("<QQQ", data, h.start() + 8)]
                             if start <= at < start + size)
    data[at:start + size] = b"N" * (start + size - at)
    struct.pack_into("<Q", data, heap + 16, 1)
    open(path, "wb").write(data)


def damage_free_list(path, name, where):
    """Damages the free list of the local heap of the older group that holds the name `name`
    (unique in the file): its first block made to lead back to itself ("loop"), or the list made
    to start in the last bytes of the data, too few for a block's two fields ("end")."""
    data = bytearray(open(path, "rb").read())
    at = data.index(name.encode() + b"\0")
    heap, size, first, start = next((h.start(), size, first, start) for h in re.finditer(b"HEAP\x00", data)
                                    for size, first, start in [struct.unpack_from("<QQQ", data, h.start() + 8)]
                                    if start <= at < start + size)
    assert first != 1  # a heap of a fresh group has room to spare
    if where == "loop":
        struct.pack_into("<Q", data, start + first, first)
    else:
        struct.pack_into("<Q", data, heap + 16, size - 8)
    open(path, "wb").write(data)


def raise_index_count(path, record_type, by=1):
    """Raises the number of records that the header of the only name index of `record_type`
    declares (after signature, version, type, node size (4), record size (2), depth (2), split
    and merge percentages, root address (8) and its record count (2): 8 bytes) and reseals it."""
    data = bytearray(open(path, "rb").read())
    header = data.index(b"BTHD\x00" + bytes([record_type]))
    count = struct.unpack_from("<Q", data, header + 26)[0]
    struct.pack_into("<Q", data, header + 26, count + by)
    _seal(data, header, header + 34)
    open(path, "wb").write(data)


def flip_unsealed(path, name):
    """Changes the last character of `name` (unique in the file at `path`) and leaves the
    checksum of what holds it as it was."""
    data = bytearray(open(path, "rb").read())
    at = data.index(name.encode())
    assert data.find(name.encode(), at + 1) < 0
    data[at + len(name) - 1] ^= 1
    open(path, "wb").write(data)


def patch_global_heap(path, content, at, fmt, value):
    """Writes `value`, packed as `fmt`, at byte `at` of the head of an object of the only global
    heap collection in the file at `path`: the object whose bytes start with `content`, or with
    None the free space (index 0). The collection: "GCOL", version, 3 reserved bytes, its size
    (8), then the objects, each with its index and reference count (2 bytes each), 4 reserved
    bytes and its size (8) before its bytes, padded to 8; the free space's size includes its head."""
    data = bytearray(open(path, "rb").read())
    start = data.index(b"GCOL\x01")
    assert data.find(b"GCOL\x01", start + 1) < 0
    end = start + struct.unpack_from("<Q", data, start + 8)[0]
    at_object = start + 16
    while at_object + 16 <= end:
        index, size = struct.unpack_from("<H6xQ", data, at_object)
        if (index == 0) if content is None else data[at_object + 16:at_object + 16 + len(content)] == content:
            break
        at_object += 16 + (size + 7) // 8 * 8 if index else size
    else:
        raise AssertionError(f"no global heap object of {content!r}")
    struct.pack_into(fmt, data, at_object + at, value)
    open(path, "wb").write(data)


def patch_dense_header(path, record_type, part, at, fmt, value):
    """Writes `value`, packed as `fmt`, at byte `at` of the fractal heap header (`part` "heap")
    or the name index header ("index") of the only dense storage of `record_type` (5: links, 8:
    attributes) in the file at `path`, and reseals it: a heap header (8-byte sizes) has its
    checksum after 142 bytes, an index header after 34. Heap header fields: ID length (5), filter
    info length (7), the largest managed object (10), the doubling table's width (110), starting
    and largest direct block sizes (112, 120), offset bits (128), the root's rows (140). Index
    header fields: node size (6), record size (10), depth (12), records in all (26)."""
    data = bytearray(open(path, "rb").read())
    if part == "heap":
        heaps = [m.start() for m in re.finditer(b"FRHP\x00" + bytes([7 if record_type == 5 else 8, 0]), data)]
        assert len(heaps) == 1
        header, size = heaps[0], 142
    else:
        header, size = data.index(b"BTHD\x00" + bytes([record_type])), 34
        assert data.find(b"BTHD\x00" + bytes([record_type]), header + 1) < 0
    struct.pack_into(fmt, data, header + at, value)
    _seal(data, header, header + size)
    open(path, "wb").write(data)


def patch_index_record(path, record_type, at, value):
    """Sets byte `at` of the first record of the only name index of `record_type` in the file at
    `path` (attributes, 8: the heap ID (8 bytes), the message's flags, its creation order (4),
    the name's hash (4)) and reseals the index's leaf."""
    data = bytearray(open(path, "rb").read())
    start, count, size = _leaf(data, record_type)
    data[start + at] = value
    _seal(data, start - 6, start + count * size)
    open(path, "wb").write(data)


def overfill_symbol_node(path, entries, count):
    """Sets to `count` the number of entries of the only symbol table node of an older group in
    the file at `path` that holds `entries` ("SNOD", version, reserved byte, count (2))."""
    data = bytearray(open(path, "rb").read())
    nodes = [m.start() for m in re.finditer(b"SNOD\x01", data) if struct.unpack_from("<H", data, m.start() + 6)[0] == entries]
    assert len(nodes) == 1
    struct.pack_into("<H", data, nodes[0] + 6, count)
    open(path, "wb").write(data)
