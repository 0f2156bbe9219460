"""HDF5 damage that the library does not notice itself and that makes it hand back bytes it never
read from the file: such a file is refused with the same error wherever it stands in a call, and
the checks leave sound files as they were."""
import h5py
import numpy as np
import pytest

import h5fixtures
from h5fixtures import PREFIX, mechdb, utf16_stream

FAILED = "hdf5 error: hdf5 read failed: "
OVERRUN = FAILED + "an attribute overruns its message in the object header"
OVERSIZED_CHUNK = FAILED + "the chunks of a dataset are larger than its fixed maximum extent"


def fluent_file(path, libver="earliest", late_attributes=0, **options):
    """A small Fluent file with a string attribute on the root, an integer one on a group and a
    string one on a dataset; `late_attributes` more on the group, added after it was made, so
    that they land in further chunks of its header."""
    with h5py.File(path, "w", libver=libver, **options) as f:
        f.attrs["root"] = "model"
        g = f.create_group("g")
        g.attrs["count"] = np.int64(42)
        f["d"] = np.arange(3)
        f["d"].attrs["units"] = "m"
        for i in range(late_attributes):
            g.attrs[f"late{i:02d}"] = np.arange(25) + i
    return path


def sound_neighbours(tmp_path):
    """Sound files of both HDF5 formats, read before and after the damaged one."""
    a = fluent_file(tmp_path / "a.cas.h5")
    b = mechdb(tmp_path / "b.mechdb", version=utf16_stream("|2023|x|R2|y|Release|"))
    c = fluent_file(tmp_path / "c.cas.h5", libver="latest")
    return [str(p) for p in (a, b, c)]


# The attribute whose message is damaged, and how the file is made: headers of version 1 (with
# attribute messages of version 1) and of version 2 (version 3 messages, with creation order
# tracked or not), a message in a further chunk of its header, a file after a user block.
OVERRUNS = {
    "v1-root": ("root", {}),
    "v1-group": ("count", {}),
    "v1-dataset": ("units", {}),
    "v1-further-chunk": ("late07", {"late_attributes": 8}),
    "v1-after-user-block": ("count", {"userblock_size": 1024}),
    "v2-root": ("root", {"libver": "latest"}),
    "v2-group": ("count", {"libver": "latest"}),
    "v2-dataset": ("units", {"libver": "latest"}),
    "v2-creation-order": ("root", {"libver": "latest", "track_order": True}),
}


def links_file(path, libver, links, attributes):
    """A group "g" with `attributes` integer attributes and `links` member groups, a soft link
    "soft" and, where the format has them, an external link "extern". Past 8 of either, version
    2 headers keep them in dense storage; groups of the oldest format keep their links in a
    symbol table, whose names lie in a local heap."""
    with h5py.File(path, "w", libver=libver) as f:
        g = f.create_group("g")
        for i in range(attributes):
            g.attrs[f"attr{i:02d}"] = np.int64(i)
        for i in range(links):
            g.create_group(f"member{i:02d}")
        g["soft"] = h5py.SoftLink("/g/member00")
        if libver != "earliest":  # an external link would turn the group into one of the newer format
            g["extern"] = h5py.ExternalLink("other.h5", "/x")
        f["d"] = np.arange(3)
    return path


LINK_OVERRUN = FAILED + "a link overruns its message"
ATTRIBUTE_OUTSIDE = FAILED + "an object's attribute index names an object outside its heap"
LINK_OUTSIDE = FAILED + "a group's link index names an object outside its heap"
LINKS_DAMAGED = FAILED + "the dense link storage of a group is damaged"
ATTRIBUTES_DAMAGED = FAILED + "the dense attribute storage of an object is damaged"
UNENDED_NAME = FAILED + "a name in the local heap of a group runs past its end"
LINK_DAMAGE = {  # a field of a link message: (link, field, its format and new value, delta, error)
    "name-length": ("member01", "length", "<B", 200, 0, LINK_OVERRUN),
    "soft-value-length": ("soft", "value", "<H", 300, 0, LINK_OVERRUN),
    "external-value-without-nuls": ("extern", "value", "<H", 3, 0,
                                    FAILED + "an external link does not hold a file name and an object path"),
    "external-version": ("extern", "value", "<B", 0x10, 2, FAILED + "an external link of an unknown version or flags"),
    "unknown-type": ("soft", "type", "<B", 7, 0, FAILED + "a link of an unknown type"),
    "unknown-version": ("member01", "start", "<B", 2, 0, FAILED + "a link message of an unknown version"),
    "unknown-flags": ("member01", "start", "<B", 0x20, 1, FAILED + "a link message with unknown flags"),
}
DENSE_HEADERS = {  # a field of a header of dense storage: (part, byte, format, new value)
    ("heap", "width-3"): ("heap", 110, "<H", 3),
    ("heap", "width-0"): ("heap", 110, "<H", 0),
    ("heap", "starting-block-size-48"): ("heap", 112, "<Q", 48),
    ("heap", "largest-direct-block-2**40"): ("heap", 120, "<Q", 1 << 40),
    ("heap", "offset-bits-0"): ("heap", 128, "<H", 0),
    ("heap", "root-rows-200"): ("heap", 140, "<H", 200),
    ("heap", "id-length-8"): ("heap", 5, "<H", 8),
    ("heap", "filters-past-the-checksum"): ("heap", 7, "<H", 16),
    ("index", "record-size-12"): ("index", 10, "<H", 12),
    ("index", "node-size-12"): ("index", 6, "<I", 12),
    ("index", "depth-255"): ("index", 12, "<H", 255),
    ("index", "records-2**40"): ("index", 26, "<Q", 1 << 40),
}
# Damage to the links of a group and to dense storage: (file format, links, attributes, patch,
# error). Link messages are damaged in the header (a few links) and in dense storage (many).
STRUCTURE = {
    "dense-attribute-dataspace-size-500": ("latest", 3, 24, lambda p: h5fixtures.overrun_dense_attribute(p, "attr05"),
                                           OVERRUN),
    "dense-attribute-id-outside-heap": ("latest", 3, 24, lambda p: h5fixtures.patch_heap_id(
        p, 8, offset=lambda size: size + 100), ATTRIBUTE_OUTSIDE),
    "dense-attribute-id-length-0": ("latest", 3, 24, lambda p: h5fixtures.patch_heap_id(p, 8, length=0),
                                    ATTRIBUTE_OUTSIDE),
    "dense-link-id-outside-heap": ("latest", 20, 2, lambda p: h5fixtures.patch_heap_id(
        p, 5, offset=lambda size: size + 100), LINK_OUTSIDE),
    "dense-link-id-length-0": ("latest", 20, 2, lambda p: h5fixtures.patch_heap_id(p, 5, length=0), LINK_OUTSIDE),
    # The library lists the links into a table sized by the count of the index, and frees it
    # whole when a block fails its checksum.
    **{f"dense-link-index-count-{by:+d}": ("latest", 20, 2, lambda p, by=by: h5fixtures.raise_index_count(p, 5, by),
                                          LINKS_DAMAGED) for by in (1, -1)},
    "dense-link-block-checksum": ("latest", 20, 2, lambda p: h5fixtures.flip_unsealed(p, "member05"), LINKS_DAMAGED),
    "dense-attribute-block-checksum": ("latest", 3, 24, lambda p: h5fixtures.flip_unsealed(p, "attr05"),
                                       ATTRIBUTES_DAMAGED),
    **{f"{where}-link-{kind}": ("latest", links, 2, lambda p, d=damage: h5fixtures.patch_link(p, *d[:5]), damage[5])
       for where, links in [("header", 3), ("dense", 20)] for kind, damage in LINK_DAMAGE.items()},
    # Headers of dense storage whose fields the library takes as they are: a doubling table or
    # ID length it never writes, filters beyond the header's checksum, index records of another
    # size, a depth no tree has.
    **{f"dense-link-{part}-{field}": ("latest", 20, 2, lambda p, d=damage: h5fixtures.patch_dense_header(p, 5, *d),
                                      LINKS_DAMAGED) for (part, field), damage in DENSE_HEADERS.items()},
    "dense-attribute-heap-width-0": ("latest", 3, 24, lambda p: h5fixtures.patch_dense_header(p, 8, "heap", 110, "<H", 0),
                                     ATTRIBUTES_DAMAGED),
    # A message flagged as shared is looked up in a heap of shared messages that this file has not.
    "dense-attribute-flagged-shared": ("latest", 3, 24, lambda p: h5fixtures.patch_index_record(p, 8, 8, 0x02),
                                       ATTRIBUTES_DAMAGED),
    "old-group-name-unended": ("earliest", 3, 2, lambda p: h5fixtures.unend_group_name(p, "member02"), UNENDED_NAME),
    # The library decodes as many entries as a node claims into room for as many as it holds.
    "old-group-node-overfull": ("earliest", 3, 2, lambda p: h5fixtures.overfill_symbol_node(p, 4, 9),
                                FAILED + "a symbol table node of a group holds more entries than it has room for"),
    "old-group-soft-value-unended": ("earliest", 3, 2, lambda p: h5fixtures.unend_group_name(p, "/g/member00"),
                                     UNENDED_NAME),
    # The library follows the free list of the heap without end, or reads a block's fields from
    # past the data.
    **{f"old-group-free-list-{where}": ("earliest", 3, 2, lambda p, w=where: h5fixtures.damage_free_list(p, "member02", w),
                                        FAILED + "the free list of the local heap of a group is damaged")
       for where in ("loop", "end")},
    # The library looks up each name on the path of a soft link, and compares it with the names
    # of the group up to their NUL: the group is checked first, though the walk has not reached
    # it yet.
    "old-group-name-unended-behind-soft-link": ("earliest", 3, 2, lambda p: (
        soft_link(p, "a", "/g/" + "N" * 300), h5fixtures.unend_group_name(p, "member02")), UNENDED_NAME),
}


def soft_link(path, name, target):
    with h5py.File(path, "r+") as f:
        f[name] = h5py.SoftLink(target)


def damaged(kind, tmp_path):
    if kind == "oversized-chunk":
        return h5fixtures.oversized_chunk_mechdb(tmp_path / "bad.mechdb"), OVERSIZED_CHUNK
    if kind in STRUCTURE:
        libver, links, attributes, patch, message = STRUCTURE[kind]
        p = links_file(tmp_path / "bad.cas.h5", libver, links, attributes)
        patch(p)
        return p, message
    name, options = OVERRUNS[kind]
    p = fluent_file(tmp_path / "bad.cas.h5", **options)
    h5fixtures.overrun_attribute(p, name)
    return p, OVERRUN


@pytest.mark.parametrize("kind", ["oversized-chunk", *OVERRUNS, *STRUCTURE])
def test_damaged_file_is_refused_wherever_it_stands(kv, tmp_path, kind):
    bad, message = damaged(kind, tmp_path)
    bad = str(bad)
    good = sound_neighbours(tmp_path)
    for paths in [[bad] + good, good[:1] + [bad] + good[1:], good + [bad], [bad] + good + [bad]]:
        with pytest.raises(RuntimeError) as e:
            kv.scan(paths)
        assert str(e.value) == message, paths
    with pytest.raises(RuntimeError) as e:
        kv.inspect(bad)
    assert str(e.value) == message
    assert len(kv.scan(good)) == 3


# Fields of an attribute message that the library refuses when it decodes the message, after
# which it releases entries of its table of the object's attributes that it never filled: (file
# format, attribute, part of the message, byte, format, new value, error). The attribute "count"
# is a scalar 64-bit integer, "root" a scalar variable-length string, "grid" a 2 by 2 array of them.
REFUSED_ATTRIBUTES = {
    "version-4": ("earliest", "count", "message", 0, "<B", 4, "an attribute message of an unknown version"),
    "unknown-flags": ("latest", "count", "message", 1, "<B", 0x04, "an attribute message with unknown flags"),
    **{f"name-size-{size}": ("earliest", "count", "message", 2, "<H", size,
                             "an attribute name of another length than its message declares") for size in (5, 7)},
    **{f"dataspace-{libver}-{what}": (libver, "count", "space", at, "<B", value, error)
       for libver in ("earliest", "latest") for what, at, value, error in [
           ("version-3", 0, 3, "an attribute's dataspace of an unknown version"),
           ("rank-33", 1, 33, "unable to read the dataspace of an attribute"),
           ("rank-past-its-field", 1, 2, "unable to read the dataspace of an attribute")]},
    # The dataspace is decoded from the second byte of the type, as of rank 1: beyond its field,
    # or within it, with an extent made of the type's own bytes, for a value larger than the message.
    "type-size-1-space-past": ("latest", "root", "message", 4, "<H", 1, "unable to read the dataspace of an attribute"),
    "type-size-1-value-past": ("latest", "grid", "message", 4, "<H", 1,
                               "an attribute overruns its message in the object header"),
}


@pytest.mark.parametrize("kind", REFUSED_ATTRIBUTES)
def test_attribute_message_the_library_refuses_fails_the_listing(kv, tmp_path, kind):
    libver, name, part, at, fmt, value, error = REFUSED_ATTRIBUTES[kind]
    p = fluent_file(tmp_path / "refused.cas.h5", libver=libver)
    with h5py.File(p, "r+") as f:
        f["g"].attrs["grid"] = np.array([["a", "b"], ["c", "d"]], dtype=h5py.string_dtype())
    h5fixtures.patch_attribute(p, name, part, at, fmt, value)
    with pytest.raises(RuntimeError) as e:
        kv.scan(sound_neighbours(tmp_path) + [str(p)])
    assert str(e.value) == FAILED + error


def test_overrun_by_less_than_the_value_is_refused_too(kv, tmp_path):
    # The dataspace grows into the value: the value's last bytes would come from the next message.
    p = fluent_file(tmp_path / "near.cas.h5")
    h5fixtures.overrun_attribute(p, "count", by=8)
    with pytest.raises(RuntimeError) as e:
        kv.inspect(str(p))
    assert str(e.value) == OVERRUN


def attribute_values(record):
    return {a["name"]: a["value"] for a in record}


@pytest.mark.parametrize("libver", ["earliest", "latest"])
def test_sound_files_read_as_before(kv, tmp_path, libver):
    big = 65_000 if libver == "earliest" else 60_000  # near the largest value kept in the header
    p = tmp_path / "sound.cas.h5"
    with h5py.File(p, "w", libver=libver, userblock_size=512) as f:
        f.attrs["big"] = np.arange(big, dtype="u1")
        f.attrs["text"] = "x" * 4000
        many = f.create_group("many")  # past 8 attributes, version 2 headers keep them in a heap
        for i in range(20):
            many.attrs[f"a{i:02d}"] = np.int32(i)
        grown = f.create_group("grown")  # attributes added one by one reach further header chunks
        for i in range(40):
            grown.attrs[f"b{i:02d}"] = np.full(i + 2, 0.5)
        d = f.create_dataset("d", shape=(3,), maxshape=(None,), chunks=(1000,), dtype="u1")
        d.attrs["strings"] = np.array(["a", "bc"], dtype=h5py.string_dtype())
        d.attrs["empty"] = h5py.Empty("f8")
    data = kv.inspect(str(p))["summary"]["data"]
    assert attribute_values(data["root_attributes"]) == {
        "big": "I64Array([" + ", ".join(str(i % 256) for i in range(big)) + "])",
        "text": 'String("' + "x" * 4000 + '")'}
    groups = {g["path"]: attribute_values(g["attributes"]) for g in data["groups"]}
    assert groups["/many"] == {f"a{i:02d}": f"I64({i})" for i in range(20)}
    assert groups["/grown"] == {f"b{i:02d}": "F64Array([" + ", ".join(["0.5"] * (i + 2)) + "])"
                                for i in range(40)}
    assert data["datasets"] == [{"path": "/d", "shape": [3], "dtype": "U8", "attributes": [
        {"name": "empty", "value": "F64Array([])"}, {"name": "strings", "value": 'StringArray(["a", "bc"])'}]}]


def test_sound_chunked_streams_read_as_before(kv, tmp_path):
    # Chunks larger than the extent are sound where the maximum is unlimited or at least as large.
    p = tmp_path / "chunks.mechdb"
    with h5py.File(p, "w") as f:
        f.create_dataset("Version Info Stream", data=utf16_stream("|2023|x|R2|y|Release|"), maxshape=(None,),
                         chunks=(100_000,), compression="gzip")
        f.create_dataset("DS Objects Information", data=utf16_stream("|,1,105,Static"), maxshape=(1000,),
                         chunks=(1000,), compression="gzip")
        f.create_dataset("Part Manager Stream", data=np.frombuffer(PREFIX, "u1"), chunks=(4,), maxshape=(4,))
    data = kv.inspect(str(p))["summary"]["data"]
    assert (data["database_format_version"], data["mechanical_version"], data["release_kind"]) == (
        "2023", "R2", "Release")
    assert data["analyses"] == ["Static"]


# One field of an attribute's element type moved past the type's bytes: (element type, byte of
# the type that is patched, its format and new value, file format). HDF5 1.10 reads each of them
# from bits the value does not hold: the next element's, or whatever lies in memory after the
# value (the characters of a variable-length string are of the type at byte 8).
DAMAGED_TYPES = {
    "integer-bit-offset-255": ("i2", 8, "<H", 255, "earliest"),
    "integer-bit-offset-255-v2-header": ("i2", 8, "<H", 255, "latest"),
    "integer-offset-plus-precision": ("i8", 8, "<H", 8, "earliest"),
    "integer-precision-0": ("i4", 10, "<H", 0, "earliest"),
    "integer-wider-than-its-size": ("u4", 10, "<H", 64, "earliest"),
    "big-endian-integer-wider": (">i4", 10, "<H", 40, "earliest"),
    "float-sign": ("f8", 2, "<B", 64, "earliest"),
    "big-endian-float-sign": (">f8", 2, "<B", 200, "earliest"),
    "float-exponent": ("f8", 12, "<B", 100, "earliest"),
    "float-exponent-size": ("f8", 13, "<B", 20, "earliest"),
    "float-mantissa": ("f8", 14, "<B", 60, "earliest"),
    "float-mantissa-size": ("f4", 15, "<B", 40, "earliest"),
    "string-character-bit-offset": (h5py.string_dtype(), 8 + 8, "<H", 4, "earliest"),
    "string-character-precision": (h5py.string_dtype(), 8 + 10, "<H", 16, "latest"),
}
VALUES = {  # by kind of element type: the values of the attributes, and their text
    "i": ([5, 3, 7], "I64Array([5, 3, 7])"),
    "u": ([5, 3, 7], "I64Array([5, 3, 7])"),
    "f": ([-1.5, -2.5, -3.5], "F64Array([-1.5, -2.5, -3.5])"),
    "O": (["hello", "world"], 'StringArray(["hello", "world"])'),
}


@pytest.mark.parametrize("kind", DAMAGED_TYPES)
def test_attribute_whose_type_does_not_fit_its_bytes_is_left_out(kv, tmp_path, kind):
    dtype, at, fmt, field, libver = DAMAGED_TYPES[kind]
    values, text = VALUES[np.dtype(dtype).kind]
    p = tmp_path / "types.cas.h5"
    with h5py.File(p, "w", libver=libver) as f:
        g = f.create_group("g")
        g.attrs["damaged"] = np.array(values, dtype=dtype)
        g.attrs["sound"] = np.array(values, dtype=dtype)
        f["d"] = np.arange(3)
    h5fixtures.patch_attribute_type(p, "damaged", at, fmt, field)
    data = kv.inspect(str(p))["summary"]["data"]
    assert data["groups"] == [{"path": "/g", "attributes": [{"name": "sound", "value": text}]}]
    assert [d["path"] for d in data["datasets"]] == ["/d"]


# Every integer and floating-point type that has a value text, with its extremes: the scalar
# attribute holds the first value, the array attribute all of them. Array elements are 64-bit
# patterns shown signed, so the largest u8 reads -1 there.
SOUND_TYPES = [
    ("i1", [-128, 127, -1], "I64(-128)", "I64Array([-128, 127, -1])"),
    ("i2", [-32768, 32767, -1], "I64(-32768)", "I64Array([-32768, 32767, -1])"),
    ("i4", [-2**31, 2**31 - 1, -1], "I64(-2147483648)", "I64Array([-2147483648, 2147483647, -1])"),
    ("i8", [-2**63, 2**63 - 1, -1], "I64(-9223372036854775808)",
     "I64Array([-9223372036854775808, 9223372036854775807, -1])"),
    ("u1", [255, 0, 1], "U64(255)", "I64Array([255, 0, 1])"),
    ("u2", [65535, 0, 1], "U64(65535)", "I64Array([65535, 0, 1])"),
    ("u4", [2**32 - 1, 0, 1], "U64(4294967295)", "I64Array([4294967295, 0, 1])"),
    ("u8", [2**64 - 1, 0, 1], "U64(18446744073709551615)", "I64Array([-1, 0, 1])"),
    ("f4", [-1.5, 3.4028234663852886e38, 1e-45], "F64(-1.5)",
     "F64Array([-1.5, 3.4028234663852886e38, 1.401298464324817e-45])"),
    ("f8", [-2.5, 1.7976931348623157e308, 5e-324], "F64(-2.5)",
     "F64Array([-2.5, 1.7976931348623157e308, 5e-324])"),
]
SOUND_STRINGS = [
    ("vlen", "héllo", 'String("héllo")'),
    ("vlen-array", np.array(["a", "€b", ""], dtype=h5py.string_dtype()), 'StringArray(["a", "€b", ""])'),
    ("fixed", np.bytes_(b"abc"), 'String("abc")'),
    ("fixed-array", np.array([b"xy", b"z"], dtype="S2"), 'StringArray(["xy", "z"])'),
]


def test_sound_types_of_every_size_sign_and_byte_order_read_as_before(kv, tmp_path):
    p = tmp_path / "types.cas.h5"
    expected = {}
    with h5py.File(p, "w") as f:
        for dtype, values, scalar, array in SOUND_TYPES:
            for order in "<>":
                f.attrs[order + dtype] = np.array(values[0], dtype=order + dtype)
                f.attrs[order + dtype + "[]"] = np.array(values, dtype=order + dtype)
                expected.update({order + dtype: scalar, order + dtype + "[]": array})
        for name, value, text in SOUND_STRINGS:
            f.attrs[name] = value
            expected[name] = text
        f.attrs["vlen-big-endian"] = "héllo"
    # Characters stored big-endian are not of the type that strings are read as: they are
    # converted, through a type that fits its bytes.
    h5fixtures.patch_attribute_type(p, "vlen-big-endian", 8 + 1, "<B", 1)
    expected["vlen-big-endian"] = 'String("héllo")'
    assert attribute_values(kv.inspect(str(p))["summary"]["data"]["root_attributes"]) == expected


@pytest.mark.parametrize("libver", ["earliest", "latest"])
def test_sound_links_and_dense_storage_read_as_before(kv, tmp_path, libver):
    # Many links: a symbol table of several levels, or dense storage in indirect heap blocks
    # indexed by a B-tree of several levels; many attributes, some large enough to be stored
    # apart from the heap's blocks; soft links of every shape; external links.
    with h5py.File(tmp_path / "other.h5", "w") as f:
        f.create_group("x")
    p = tmp_path / "links.cas.h5"
    with h5py.File(p, "w", libver=libver) as f:
        many = f.create_group("many")
        for i in range(1200):
            many.create_group(f"m{i:04d}")
        a = f.create_group("attrs")
        for i in range(24):
            a.attrs[f"a{i:02d}"] = np.int32(i)
        a.attrs["big"] = np.arange(10_000, dtype="u1")
        a.attrs["text"] = "x" * 5000
        f["small/x"] = np.arange(2)
        f["data"] = np.arange(5)
        f["rel"] = h5py.SoftLink("small")
        f["slashes"] = h5py.SoftLink("//small//.")
        f["dot"] = h5py.SoftLink(".")
        f["through"] = h5py.SoftLink("/rel/x")  # past another soft link, to a dataset
        f["todata"] = h5py.SoftLink("/data")
        f["pastdata"] = h5py.SoftLink("/data/x")
        f["loop"] = h5py.SoftLink("/loop")
        f["dangling"] = h5py.SoftLink("/none")
        for i in range(18):  # the library follows at most 16 soft links on a path
            f[f"chain/c{i:02d}"] = h5py.SoftLink(f"/chain/c{i + 1:02d}" if i < 17 else "/small")
        f["out/ext"] = h5py.ExternalLink("other.h5", "/x")
        f["viaext"] = h5py.SoftLink("/out/ext")  # out of the file, as the external link itself
    data = kv.inspect(str(p))["summary"]["data"]
    chain = [f"/chain/c{i:02d}" for i in range(2, 18)]
    assert [g["path"] for g in data["groups"]] == [
        "/attrs", "/chain", *chain, "/dot", "/many", *(f"/many/m{i:04d}" for i in range(1200)), "/out", "/rel",
        "/slashes", "/small"]
    assert [d["path"] for d in data["datasets"]] == [
        *(c + "/x" for c in chain), "/rel/x", "/slashes/x", "/small/x", "/data", "/through", "/todata"]
    assert attribute_values(data["groups"][0]["attributes"]) == {
        **{f"a{i:02d}": f"I64({i})" for i in range(24)},
        "big": "I64Array([" + ", ".join(str(i % 256) for i in range(10_000)) + "])",
        "text": 'String("' + "x" * 5000 + '")'}


def test_dense_attributes_whose_index_miscounts_them_read_as_before(kv, tmp_path):
    # Unlike a group's links, attributes are not listed into a table sized by the count.
    p = links_file(tmp_path / "count.cas.h5", "latest", 3, 24)
    h5fixtures.raise_index_count(p, 8)
    attributes = kv.inspect(str(p))["summary"]["data"]["groups"][0]["attributes"]
    assert attribute_values(attributes) == {f"attr{i:02d}": f"I64({i})" for i in range(24)}


# A variable-length string's value as stored, damaged: (its value, the part patched, the byte of
# it, its format and new value, file format). Each element of the value is a length (4 bytes),
# the address of a global heap collection (8) and the index of an object in it (4). HDF5 1.10
# copies the whole heap object into a buffer sized by the length, and reads references of the
# size the type declares.
LONG = "x" * 5000
DAMAGED_STRINGS = {
    "shorter-than-an-object-above-4096-bytes": (LONG, "value", 0, "<I", 10, "earliest"),
    "longer-than-its-object": (["x" * 3000, "hi"], "value", 16, "<I", 3002, "latest"),
    "shorter-than-its-object": ("hello", "value", 0, "<I", 4, "earliest"),
    "declared-size-1": ("hello", "type", 4, "<I", 1, "latest"),
    "missing-index": ("hello", "value", 12, "<I", 99, "earliest"),
    "address-outside-the-file": ("hello", "value", 4, "<Q", 1 << 40, "latest"),
    "address-of-no-collection": ("hello", "value", 4, "<Q", 8, "earliest"),
    "array-element": (["a", "bc", "d"], "value", 32 + 12, "<I", 7, "latest"),
    # Among more attributes than a header keeps: the messages are objects of a fractal heap.
    "dense-shorter-than-an-object-above-4096-bytes": (LONG, "value", 0, "<I", 10, "dense"),
    "dense-declared-size-1": ("hello", "type", 4, "<I", 1, "dense"),
    # The characters are bytes: the length counts the bytes of the object.
    "characters-of-2-bytes": ("hello", "type", 8 + 4, "<I", 2, "earliest"),
}


def strings_file(path, libver, **attributes):
    """A group "g" with the given attributes and, for `libver` "dense", ten integer ones more,
    past what a header keeps; a dataset "d"."""
    dense = {f"n{i}": np.int32(i) for i in range(10)} if libver == "dense" else {}
    with h5py.File(path, "w", libver="latest" if dense else libver) as f:
        g = f.create_group("g")
        for name, v in {**attributes, **dense}.items():
            g.attrs[name] = v
        f["d"] = np.arange(3)
    return dense


@pytest.mark.parametrize("kind", DAMAGED_STRINGS)
def test_string_whose_references_do_not_match_its_heap_is_left_out(kv, tmp_path, kind):
    value, part, at, fmt, field, libver = DAMAGED_STRINGS[kind]
    p = tmp_path / "strings.cas.h5"
    dense = strings_file(p, libver, damaged=value, sound=value)
    h5fixtures.patch_attribute(p, "damaged", part, at, fmt, field)
    text = ('String("%s")' % value if isinstance(value, str)
            else "StringArray([" + ", ".join('"%s"' % v for v in value) + "])")
    data = kv.inspect(str(p))["summary"]["data"]
    assert data["groups"] == [{"path": "/g", "attributes": [
        {"name": name, "value": f"I64({v})"} for name, v in dense.items()] + [{"name": "sound", "value": text}]}]
    assert [d["path"] for d in data["datasets"]] == ["/d"]


@pytest.mark.parametrize("libver", ["earliest", "dense"])
def test_string_type_larger_than_its_message_is_refused(kv, tmp_path, libver):
    # The library copies the value at the size the type declares before it takes the size of
    # its references: from past the message, as any value larger than the room left for it.
    p = tmp_path / "strings.cas.h5"
    strings_file(p, libver, damaged="hello", sound="hello")
    h5fixtures.patch_attribute(p, "damaged", "type", 4, "<I", 40)
    with pytest.raises(RuntimeError) as e:
        kv.inspect(str(p))
    assert str(e.value) == OVERRUN


# A global heap collection as the library loads it, damaged: (the object whose head is patched,
# by the bytes it starts with (None: the free space); the byte of its head, its format and new
# value; the attributes still listed). Of "damaged" ("hello world", index 1), "larger" (5,000
# bytes, index 2) and "shorter" ("HELLO", index 3) beside an integer: the library reads every
# object of the collection, and takes the last of an index that comes twice.
GLOBAL_HEAPS = {
    "index-repeated-by-a-larger-object": (b"yyyy", 0, "<H", 1, ["shorter", "sound"]),
    "index-repeated-by-a-shorter-object": (b"HELLO", 0, "<H", 1, ["larger", "sound"]),
    "object-past-the-collection": (b"HELLO", 8, "<Q", 1 << 20, ["damaged", "larger", "sound"]),
    # A size that takes the library round the end of the address space, back to where it was.
    "free-space-round-the-address-space": (None, 8, "<Q", 2**64 - 8, ["sound"]),
}


@pytest.mark.parametrize("kind", GLOBAL_HEAPS)
def test_strings_of_a_damaged_global_heap_are_left_out(kv, tmp_path, kind):
    content, at, fmt, field, listed = GLOBAL_HEAPS[kind]
    p = tmp_path / "heap.cas.h5"
    strings_file(p, "earliest", damaged="hello world", larger="y" * 5000, shorter="HELLO", sound=np.int32(1))
    h5fixtures.patch_global_heap(p, content, at, fmt, field)
    data = kv.inspect(str(p))["summary"]["data"]
    assert [a["name"] for a in data["groups"][0]["attributes"]] == listed
    assert [d["path"] for d in data["datasets"]] == ["/d"]


@pytest.mark.parametrize("libver", ["earliest", "latest"])
def test_sound_strings_read_as_before(kv, tmp_path, libver):
    p = tmp_path / "strings.cas.h5"
    text = h5py.h5t.py_create(h5py.string_dtype(), logical=True)
    with h5py.File(p, "w", libver=libver) as f:
        f.attrs["short"] = "héllo"
        f.attrs["empty"] = ""
        f.attrs["long"] = "é" * 10_000
        f.attrs["array"] = np.array(["a", "", "€" * 3000], dtype=h5py.string_dtype())
        f.attrs["ascii"] = np.array([b"ab", b""], dtype=h5py.string_dtype("ascii"))
        # Never written: each element refers to nothing.
        h5py.h5a.create(f.id, b"null", text, h5py.h5s.create(h5py.h5s.SCALAR))
        h5py.h5a.create(f.id, b"nulls", text, h5py.h5s.create_simple((2,)))
        for i in range(6):  # groups whose strings share one collection with the others
            f.create_group(f"g{i}").attrs["name"] = f"zone-{i}"
    data = kv.inspect(str(p))["summary"]["data"]
    assert attribute_values(data["root_attributes"]) == {
        "short": 'String("héllo")', "empty": 'String("")', "long": 'String("' + "é" * 10_000 + '")',
        "array": 'StringArray(["a", "", "' + "€" * 3000 + '"])', "ascii": 'StringArray(["ab", ""])',
        "null": 'String("")', "nulls": 'StringArray(["", ""])'}
    assert [attribute_values(g["attributes"]) for g in data["groups"]] == [
        {"name": f'String("zone-{i}")'} for i in range(6)]


# An element type whose fields run past the bytes that hold it: (its type; where to patch it
# and with what, given the type as stored; what becomes of an attribute of it). HDF5 1.10 decodes
# it from the bytes that follow, for an attribute whenever it lists the attributes: when those
# bytes run out before the decode ends, the library reads past its copy of the header and the
# file is refused; otherwise the attribute is left out. A dataset's type fails its element-type
# read.
RUNS_PAST = ("hdf5 error: hdf5 read failed: an attribute's name or element type runs past the block that holds "
             "its message")
TYPE_OVERRUN = ("hdf5 error: hdf5 read failed: unable to read the element type of a dataset: it overruns its "
                "message in the object header")
TYPE_UNFIT = FAILED + "unable to read the element type of a dataset: it holds parts of another size than its own"
TYPE_REFUSED = FAILED + "unable to read the element type of an attribute"
DATASET_TYPE_REFUSED = FAILED + "unable to open object: memory allocation failed"
LEFT_OUT = None


def _name_runs_to_the_end(name):
    def patch(t):
        nul = t.index(name + b"\0") + len(name)
        return nul, name[:1] * (len(t) - nul)
    return patch


DAMAGED_TYPE_FIELDS = {
    "opaque-tag-past-its-type": (np.dtype("V8"), lambda t: (1, b"\x10"), LEFT_OUT),
    "opaque-tag-of-255-bytes": (np.dtype("V8"), lambda t: (1, b"\xff"), RUNS_PAST),
    "enum-name-without-nul": (h5py.enum_dtype({"aaaaaaa": 0, "bbbbbbb": 1}, basetype="i1"),
                              lambda t: (t.index(b"aaaaaaa\0") + 7, b"a"), LEFT_OUT),
    # In an attribute the library goes on to decode a member from the dataspace and refuses the
    # type itself, as before.
    "compound-name-without-nul": (np.dtype([("x", "<f8"), ("bbbbbbb", "<f8")]), _name_runs_to_the_end(b"bbbbbbb"),
                                  "dataset only"),
    # The last member, a 4-byte integer, made a floating-point number, whose fields are 8 bytes longer.
    "compound-member-type-past": (np.dtype([("x", "<f8"), ("y", "<i4")]), lambda t: (len(t) - 12, b"\x11"), LEFT_OUT),
    "array-dimensions-past": (np.dtype(("<i4", (2, 3))), lambda t: (8, b"\x1e"), RUNS_PAST),
    # Fields within the message that the library takes as they are: an enumeration whose values
    # it keeps at the base's size and copies at its own, when it hands out a dataset's element
    # type; one of no members, which it refuses when it lists the attributes (as it refuses a
    # dataset's element-type read).
    "enum-larger-than-its-base": (h5py.enum_dtype({"a": 0, "b": 1}, basetype="i1"), lambda t: (4, b"\x02"),
                                  "dataset only", TYPE_UNFIT),
    "enum-of-no-members": (h5py.enum_dtype({"a": 0, "b": 1}, basetype="i1"), lambda t: (1, b"\x00"), TYPE_REFUSED,
                           DATASET_TYPE_REFUSED),
}
TYPE_CASES = [(kind, where) for kind, (_, _, outcome, *_) in DAMAGED_TYPE_FIELDS.items()
              for where in ["attribute-v1-header", "attribute-v2-header", "dataset-v1-header", "dataset-v2-header"]
              if outcome != "dataset only" or where.startswith("dataset")]


@pytest.mark.parametrize("kind, where", TYPE_CASES)
def test_element_type_that_runs_past_its_bytes(kv, tmp_path, kind, where):
    dtype, patch, outcome, *dataset_outcome = DAMAGED_TYPE_FIELDS[kind]
    p = tmp_path / "types.cas.h5"
    with h5py.File(p, "w", libver="earliest" if "v1" in where else "latest") as f:
        g = f.create_group("g")
        if where.startswith("attribute"):
            h5fixtures.raw_typed_attr(g, "damaged", h5py.h5t.py_create(dtype, logical=True))
            stored = h5fixtures.stored_type(g.attrs.get_id("damaged"))
        else:
            stored = h5fixtures.stored_type(f.create_dataset("damaged", (2,), dtype=dtype).id)
        g.attrs["sound"] = np.int32(1)
        f["sound"] = np.arange(3)
    h5fixtures.patch_after(p, stored, *patch(stored))
    if where.startswith("dataset"):
        outcome = dataset_outcome[0] if dataset_outcome else TYPE_OVERRUN
    if outcome:
        with pytest.raises(RuntimeError) as e:
            kv.inspect(str(p))
        assert str(e.value) == outcome
        return
    data = kv.inspect(str(p))["summary"]["data"]
    assert data["groups"] == [{"path": "/g", "attributes": [{"name": "sound", "value": "I64(1)"}]}]
    assert [d["path"] for d in data["datasets"]] == ["/sound"]
