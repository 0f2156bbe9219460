"""Malformed inputs: a valid small file of each format, mutated a few hundred times with a fixed
seed (bit flips, truncations, lying sizes, inserted bytes), is inspected with its format forced.
Every answer must be a record or a RuntimeError: no other exception, no crash, no hang."""
import gzip
import io
import json
import random
import struct
import tarfile
import zipfile

import pytest

from zipfixtures import DEFLATE, Rec, crafted_zip, deflated

MUTATIONS = 300

AEDT = "\n".join([
    "$begin 'AnsoftProject'", "ProjectName='Demo'", "Product='HFSS'",
    "$begin 'Desktop'", "Version(2024, 1)", "$end 'Desktop'", "VariableProp('w', 'UD', '', '3mm')",
    "$begin 'HFSSModel'", "Name='D1'", "SolutionType='DrivenModal'",
    "$begin 'Boundaries'", "$begin 'P1'", "BoundType='Wave Port'", "$end 'P1'", "$end 'Boundaries'",
    "$begin 'SolveSetups'", "$begin 'Setup1'", "$begin 'Sweeps'", "$begin 'Sweep1'", "$end 'Sweep1'",
    "$end 'Sweeps'", "$end 'Setup1'", "$end 'SolveSetups'", "$end 'HFSSModel'",
    "$begin 'IcepakModel'", "Name='T1'", "'Default Fluid Material'='air'",
    "$begin 'Boundaries'", "$begin 'Src'", "BoundType='Block'", "'Total Power'='5W'", "$end 'Src'",
    "$end 'Boundaries'", "$end 'IcepakModel'",
    "$begin 'Definitions'", "$begin 'Materials'", "$begin 'copper'", "$end 'copper'", "$end 'Materials'",
    "$end 'Definitions'", "$end 'AnsoftProject'",
    "$begin 'ProjectPreview'", "$begin 'DesignInfo'", "DesignName='D1'", "IsSolved=TRUE", "$end 'DesignInfo'",
    "$end 'ProjectPreview'", ""])


def zip_bytes(members, compression=zipfile.ZIP_DEFLATED):
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", compression) as z:
        for name, data in members.items():
            z.writestr(name, data)
    return buf.getvalue()


def tar_bytes():
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w", format=tarfile.PAX_FORMAT) as t:
        for name, typ, data in [("Proj", tarfile.DIRTYPE, b""), ("Proj/model", tarfile.REGTYPE, b"m" * 700),
                                ("Proj/job", tarfile.REGTYPE, b"j" * 20), ("Proj/link", tarfile.SYMTYPE, b""),
                                ("Proj/" + "d" * 120 + "/x", tarfile.REGTYPE, b"x")]:
            info = tarfile.TarInfo(name)
            info.type, info.size = typ, len(data)
            if typ == tarfile.SYMTYPE:
                info.linkname = "model"
            t.addfile(info, io.BytesIO(data) if data else None)
    # Only the headers and the data matter; the zero blocks tarfile pads the end with do not.
    return buf.getvalue()[:-4096]


def crafted(tmp_path, recs, **kw):
    return open(crafted_zip(tmp_path / "crafted.zip", recs, **kw), "rb").read()


def fixtures(tmp_path):
    """name -> (format, file name, bytes): one valid small file per format and container."""
    aedt = AEDT.encode()
    return {
        "abaqus": ("abaqus-inp", "deck.inp", (
            "*Heading\nBracket\n*Node\n1, 0, 0\n2, 1, 0\n*Element, type=T2D2\n1, 1, 2\n"
            "*Material, name=Steel\n*Elastic\n2e5, 0.3\n*Solid Section, elset=A, material=Steel\n"
            "*Include, input=deck.inp\n*Include, input=missing.inc\n*Step\n*Static\n*Boundary\n1, 1\n"
            "*Cload\n2, 1, 5.\n*Node Output\nU\n*End Step\n").encode()),
        "aedt": ("hfss-aedt", "project.aedt", aedt),
        "aedtz": ("hfss-aedt", "project.aedtz", zip_bytes({"readme.txt": "x", "p/project.aedt": AEDT})),
        "aedtz-zip64": ("hfss-aedt", "project.aedtz", crafted(
            tmp_path, [Rec("p.aedt", deflated(aedt), plain=aedt, method=DEFLATE, zip64=True)], zip64_end=True)),
        "comsol": ("comsol-mph", "model.mph", zip_bytes({
            "fileversion": "5.6.0.280 : COMSOL Multiphysics 6.1.0.252",
            "modelinfo.xml": "<modelinfo><title>Busbar</title><isRunnable>true</isRunnable></modelinfo>",
            "dmodel.xml": '<model><param param="L" value="9[cm]"/><physics tag="ec"/><study tag="std1"/></model>',
            "smodel.json": json.dumps({"nodes": [{"tag": "ht", "apiClass": "Physics"}, {"tag": "m", "type": "Material"}]}),
            "usedlicenses.txt": "COMSOL\nHEATTRANSFER\n",
            "savepoint1/model.mphbin": b"s" * 300,
            "mesh1.mphbin": b"m" * 40,
        })),
        "floxml": ("flotherm-floxml", "model.floxml", (
            "<?xml version='1.0'?><xml_case><name>Board</name><model><modeling><solution>flow_heat</solution>"
            "<transient>true</transient></modeling></model><attributes><source_att><name>S1</name><power>5</power>"
            "</source_att></attributes><geometry><box><name>B</name></box></geometry><grid><x_grid><min_size>1"
            "</min_size></x_grid></grid><solution_domain><fluid>Air</fluid><x_low_ambient>300</x_low_ambient>"
            "</solution_domain><!-- note --><name>A&amp;B</name></xml_case>").encode()),
        "pack": ("flotherm-pack", "project.pack", zip_bytes({
            "Proj.rev/": b"", "Proj.rev/PDProject/group": b"g" * 100, "Proj.rev/DataSets/BaseSolution/x": b"abc"})),
        "pack-zip64": ("flotherm-pack", "project.pack", crafted(
            tmp_path, [Rec("A/pdproject/group", b"g", zip64=True), Rec("A/x/", b""), Rec("A/y", b"u", flags=0x800)],
            zip64_end=True)),
        "tzr": ("icepak-tzr", "project.tzr", tar_bytes()),
        "tzr-gzip": ("icepak-tzr", "project.tzr", gzip.compress(tar_bytes(), mtime=0)),
    }


def size_fields(data):
    """Offsets of 4-byte little-endian values that could be a size or an offset into the data."""
    return [i for i in range(len(data) - 3) if 0 < struct.unpack_from("<I", data, i)[0] <= len(data)]


def tar_size_fields(data):
    """Offsets of the octal size fields of the tar headers in the data."""
    return [at + 124 for at in range(0, len(data) - 511, 512) if data[at + 257:at + 262] == b"ustar"]


def mutate(data, rng, sizes, tar_sizes):
    out = bytearray(data)
    for _ in range(rng.randint(1, 3)):
        kind = rng.randrange(5)
        if kind == 0 and out:  # bit flip
            out[rng.randrange(len(out))] ^= 1 << rng.randrange(8)
        elif kind == 1:  # truncation
            del out[rng.randrange(len(out) + 1):]
        elif kind == 2 and sizes:  # a 4-byte size or offset that lies
            at = rng.choice(sizes)
            if at + 4 <= len(out):
                old = struct.unpack_from("<I", out, at)[0]
                new = rng.choice([0, old - 1, old + 1, old * 2, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF,
                                  rng.getrandbits(32)])
                struct.pack_into("<I", out, at, new & 0xFFFFFFFF)
        elif kind == 3 and tar_sizes:  # a tar member size that lies
            at = rng.choice(tar_sizes)
            if at + 12 <= len(out):
                out[at:at + 12] = rng.choice([b"77777777777\0", b"00000001000\0", b"\x80" + b"\xff" * 11,
                                              b"\xff" * 12, b"1" * 12, b"00000000777 "])
        else:  # inserted bytes
            at = rng.randrange(len(out) + 1)
            out[at:at] = bytes(rng.getrandbits(8) for _ in range(rng.randint(1, 16)))
    return bytes(out)


@pytest.mark.parametrize("name", ["abaqus", "aedt", "aedtz", "aedtz-zip64", "comsol", "floxml", "pack",
                                  "pack-zip64", "tzr", "tzr-gzip"])
def test_mutated_inputs_give_a_record_or_an_error(kv, tmp_path, name):
    fmt, file_name, data = fixtures(tmp_path)[name]
    path = tmp_path / file_name
    path.write_bytes(data)
    assert isinstance(kv.inspect(str(path), format=fmt), dict)  # the fixture itself is valid

    rng = random.Random(name)
    sizes, tar_sizes = size_fields(data), tar_size_fields(data)
    outcomes = {"record": 0, "error": 0}
    for i in range(MUTATIONS):
        path.write_bytes(mutate(data, rng, sizes, tar_sizes))
        try:
            full = kv.inspect(str(path), format=fmt)
            compact = kv.inspect(str(path), format=fmt, summary=True)
        except RuntimeError:
            outcomes["error"] += 1
            continue
        assert isinstance(full, dict) and isinstance(compact, dict), i
        assert full["format"] == compact["format"] == fmt
        outcomes["record"] += 1
    # The mutations neither all break the file nor (but for project texts, which take any
    # bytes) all miss it.
    assert outcomes["record"] > 0 and (outcomes["error"] > 0 or name == "aedt"), outcomes
