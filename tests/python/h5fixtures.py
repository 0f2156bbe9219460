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
    """The size of the heap object that holds "case" claims about 936 GB: HDF5 1.10 copies
    past the end of its buffer and dies of SIGSEGV while reading the attribute."""
    damaged_base(path)
    _patch_heap(path, 4, 218)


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
