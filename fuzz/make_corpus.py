#!/usr/bin/env python3
"""Writes a small seed corpus for each fuzz target: OUT/<target>/<n>.<suffix>, a handful of valid
small inputs each, made with zipfile, tarfile and gzip so that no binary seed is kept in the tree.

    python3 fuzz/make_corpus.py OUT
"""
import gzip
import io
import json
import os
import shutil
import sys
import tarfile
import zipfile
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tests", "python"))
from zipfixtures import DEFLATE, Rec, crafted_zip, deflated, sevenzip  # noqa: E402


def zip_bytes(members, compression=zipfile.ZIP_DEFLATED):
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", compression) as z:
        for name, data in members.items():
            z.writestr(name, data)
    return buf.getvalue()


def crafted(recs, **kw):
    """The bytes of an archive written record by record (ZIP64 fields, odd flags)."""
    path = os.path.join(OUT, ".crafted.zip")
    crafted_zip(path, recs, **kw)
    with open(path, "rb") as f:
        data = f.read()
    os.remove(path)
    return data


def seven(files, method):
    """The bytes of an archive that 7zz writes with `method` (Deflate64 and PPMd members, which
    Python's zipfile cannot write); none when 7zz is not installed."""
    if shutil.which("7zz") is None:
        return None
    path = os.path.join(OUT, ".seven.zip")
    sevenzip(path, files, method)
    with open(path, "rb") as f:
        data = f.read()
    os.remove(path)
    return data


def tar_bytes(members, fmt=tarfile.GNU_FORMAT):
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w", format=fmt) as t:
        for name, typ, data, attrs in members:
            info = tarfile.TarInfo(name)
            info.type = typ
            info.size = len(data)
            for k, v in attrs.items():
                setattr(info, k, v)
            t.addfile(info, io.BytesIO(data) if data else None)
    return buf.getvalue()


# ---------------------------------------------------------------------------------------- inputs

ABAQUS = [
    "*Heading\nBracket model\n** comment\n*Node\n1, 0, 0, 0\n2, 1, 0, 0\n3, 1, 1, 0\n"
    "*Element, type=S3\n1, 1, 2, 3\n*Material, name=Steel\n*Elastic\n210000., 0.3\n"
    "*Solid Section, elset=All, material=Steel\n*Step\n*Static\n*Boundary\n1, 1, 3\n*Cload\n2, 1, 5.\n"
    "*Node Output\nU\n*End Step\n",
    "*NODE\n1,0\n*INCLUDE, INPUT=deck.inp\n*ELEMENT\n1,1\n",
    "*Include, input=missing.inc\n*Include, input=sub/../deck.inp\n*Unknown Thing, a=b\n*\n",
    "\u00a0*Node\u3000\n\u2003 1, 0\n*Shell Section, material=Al\n*Step\n*Heat Transfer\n*Dflux\n*End Step\n",
    "*Heading\n" + "1, 2, 3\n" * 40 + "*Element Output\n*El Print\n*Node File\n",
]

# A deck and the files it includes, as fuzz_abaqus_includes takes them: "\n@@ NAME\n" starts a file.
ABAQUS_INCLUDES = [
    "*Heading\nBracket\n*Include, input=mesh.inc\n*Step\n*Static\n*Include, input=sub/loads.inc\n*End Step\n"
    "\n@@ mesh.inc\n*Node\n1, 0, 0\n2, 1, 0\n*Element, type=B31\n1, 1, 2\n*Material, name=Steel\n"
    "\n@@ sub/loads.inc\n*Cload\n2, 1, 5.\n*Include, input=../mesh.inc\n*INCLUDE, INPUT=nested.inc\n"
    "\n@@ sub/nested.inc\n*Boundary\n1, 1, 3\n*Include, input=../deck.inp\n",
    "*Include, input=a.inc\n*Include, input=missing.inc\n*Include, input=\"a.inc\"\n"
    "\n@@ a.inc\n*Include, input=deck.inp\n*Include, input=./a.inc\n*Node\n1, 0\n",
    "*Node\n1, 0\n*Include, input=bad.inc\n*Element\n1, 1\n\n@@ bad.inc\n*Node\n\udcff\n",
    # A chain of includes deeper than the decks the reader keeps open at once.
    "*Include, input=c0.inc\n" + "".join(f"\n@@ c{i}.inc\n*Node\n{i}, 0\n*Include, input=c{i + 1}.inc\n*Element\n{i}, 1\n"
                                        for i in range(40)),
]

AEDT = [
    "\n".join([
        "$begin 'AnsoftProject'", "ProjectName='Demo'", "Product='HFSS'",
        "$begin 'Desktop'", "Version(2024, 1)", "$end 'Desktop'",
        "VariableProp('w', 'UD', '', '3mm')",
        "$begin 'HFSSModel'", "Name='D1'", "SolutionType='DrivenModal'",
        "$begin 'Boundaries'", "$begin 'P1'", "BoundType='Wave Port'", "$end 'P1'",
        "$begin 'Rad'", "BoundType='Radiation'", "$end 'Rad'", "$end 'Boundaries'",
        "$begin 'SolveSetups'", "$begin 'Setup1'", "$begin 'Sweeps'", "$begin 'Sweep1'", "$end 'Sweep1'",
        "$end 'Sweeps'", "$end 'Setup1'", "$end 'SolveSetups'",
        "$begin 'MeshOperations'", "$begin 'Length1'", "$end 'Length1'", "$end 'MeshOperations'",
        "$end 'HFSSModel'",
        "$begin 'Definitions'", "$begin 'Materials'", "$begin 'copper'", "$end 'copper'", "$end 'Materials'",
        "$end 'Definitions'",
        "$end 'AnsoftProject'",
        "$begin 'ProjectPreview'", "$begin 'DesignInfo'", "DesignName='D1'", "Factory='HFSS'", "IsSolved=TRUE",
        "$end 'DesignInfo'", "$end 'ProjectPreview'", ""]),
    "\n".join([
        "$begin 'AnsoftProject'", "$begin 'IcepakModel'", "Name='T1'", "SolutionTypeOption='SteadyState'",
        "ProblemOption='TempAndFlow'", "$begin 'Settings'", "AmbientTemperature='20cel'",
        "'Default Fluid Material'='air'", "'Default Solid Material':='Al'", "$end 'Settings'",
        "$begin 'Boundaries'", "$begin 'Src'", "BoundType='Block'", "'Thermal Condition'='Total Power'",
        "'Total Power'='5W'", "$end 'Src'", "$end 'Boundaries'", "$end 'IcepakModel'",
        "$begin 'IcepakMonitors'", "$begin 'Mon1'", "$end 'Mon1'", "$end 'IcepakMonitors'",
        "$begin 'MeshRegions'", "$begin 'Region'", "$end 'Region'", "$end 'MeshRegions'",
        "$end 'AnsoftProject'", ""]),
    "\ufeff$begin 'AnsoftProject'\r\n  \u00a0Name:='A\u00e9'  \r\n$begin 'Q3DModel'\r\nName='B'\r\n"
    "$end 'Other'\r\nPostProcessingVariableProp('Zeta')\r\n",
]

COMSOL_MEMBERS = {
    "fileversion": "5.6.0.280 : COMSOL Multiphysics 6.1.0.252",
    "modelinfo.xml": '<?xml version="1.0" encoding="utf-8"?><modelinfo><title>Busbar</title>'
                     "<description>Joule heating</description><comsolVersion>6.1</comsolVersion>"
                     "<nodeType>model</nodeType><isRunnable>true</isRunnable></modelinfo>",
    "dmodel.xml": '<model><param param="L" value="9[cm]" reference="length"/><param param="wb" value="5"/>'
                  '<physics tag="ec"/><study tag="std1"/><material tag="mat1"/></model>',
    "smodel.json": json.dumps({"nodes": [{"tag": "ht", "apiClass": "Physics"}, {"tag": "std2", "type": "Study"},
                                         {"tag": "mat2", "apiClass": "Material", "children": [[{"x": 1.5e3}]]}]}),
    "usedlicenses.txt": "COMSOL\nHEATTRANSFER\n",
    "savepoint1/model.mphbin": b"s" * 300,
    "mesh1.mphbin": b"m" * 40,
    "geometry/geom1.mphbin": b"g" * 20,
}

def mechanical_streams(version, inventory, part):
    """The input of fuzz_mechanical_streams: the named streams separated by "\n@@\n"; a stream
    of None and those after it are left out."""
    streams = []
    for s in (version, inventory, part):
        if s is None:
            break
        streams.append(s)
    return b"\n@@\n".join(streams)


def utf16_stream(text):
    return b"\x01\x00\x00\x00" + text.encode("utf-16-le", "surrogatepass")


MECH_VERSION = utf16_stream("|2023|x|R2|y|Release|")
MECH_INVENTORY = utf16_stream("\0".join([
    "|,1,105,Static Structural", "|,2,105,Static Structural", "|,3,400,Part 1", "x,4,400,Part 2",
    "|,5,406,Structural Steel, Annealed", "|,6,575,Contact Region", "|,7,403,Force", "|,8,520,Total Deformation",
    "|,9,400,C:\\Models\\bracket", "|,10,400,[NoName]", " |, +11 ,999, Other ", "|,-1,105,A", "|,12,400,D:",
    "|,13,400,Teil \u00e9\U0001f600",
]))
MECH_PART_TEXT = b"\x00\x01C:\\CAD\\Bracket.STEP\x00\x02bracket.step\x00abc.igs\x05x.stp\x000a.step\x00.stp"
MECH_PART = b"\x02\x00\x00\x00" + zlib.compress(MECH_PART_TEXT)
MECHANICAL = [
    mechanical_streams(MECH_VERSION, MECH_INVENTORY, MECH_PART),
    mechanical_streams(utf16_stream("17.0"), utf16_stream("|,1,105,Only\ud800 x\udc00"), None),
    mechanical_streams(b"\x01\x00\x00", MECH_INVENTORY[:41], MECH_PART[:30]),
    mechanical_streams(b"", b"", b"\x00\x00\x00\x00\x79" + zlib.compress(MECH_PART_TEXT)[1:]),
    # A part stream that inflates past the target's budget.
    mechanical_streams(MECH_VERSION, b"", b"\x00\x00\x00\x00" + zlib.compress(b"\x00" * 3000 + b"far.igs", 9)),
]

PACK_NAMES = ["Proj.rev/", "Proj.rev/PDProject/group", "Proj.rev/DataSets/BaseSolution/x", "Proj.rev\\other.txt"]

FLOXML = [
    "<xml_case><name>Board</name><model><modeling><solution>flow_heat</solution><dimensionality>3d"
    "</dimensionality><transient>true</transient><radiation>on</radiation></modeling>"
    "<turbulence><type>turbulent</type><turbulence_type>auto_algebraic</turbulence_type></turbulence>"
    "<gravity><normal_direction>neg_y</normal_direction></gravity><global><ambient_temperature>300 K"
    "</ambient_temperature><datum_pressure>101325</datum_pressure></global></model>"
    "<solve><overall_control><outer_iterations>500</outer_iterations></overall_control></solve></xml_case>",
    '<?xml version="1.0" encoding="UTF-8"?>\n<!-- c --><xml_case><attributes><source_att><name>S1</name>'
    "<power>5</power><power>a &amp; b</power></source_att><materials><metal_att><name>Cu</name></metal_att>"
    "</materials></attributes><geometry><box><name>B</name></box><holder><name>A</name><geometry><box>"
    "<name>C</name></box></geometry></holder></geometry></xml_case>",
    "<f:sm_xml_case xmlns:f='urn:x'><grid><x_grid><min_size>1</min_size><max_size>9</max_size></x_grid>"
    "<z_grid><grid_type>max_size</grid_type></z_grid></grid><solution_domain><fluid>Air</fluid>"
    "<x_low_ambient>300</x_low_ambient><faces><x_low_boundary>wall</x_low_boundary></faces></solution_domain>"
    "<![CDATA[raw <text>]]><?pi data?><name>A&#66;&lt;</name></f:sm_xml_case>",
    "<!DOCTYPE xml_case [<!ENTITY e 'x'>]><xml_case a='1' b=\"2\"><name>\u00e9</name><empty/></xml_case>",
]

TZR_MEMBERS = [
    ("Proj", tarfile.DIRTYPE, b"", {}),
    ("Proj/model", tarfile.REGTYPE, b"m" * 700, {}),
    ("Proj/job", tarfile.REGTYPE, b"j" * 20, {}),
    ("Proj/link", tarfile.SYMTYPE, b"", {"linkname": "model"}),
    ("Proj/hard", tarfile.LNKTYPE, b"", {"linkname": "Proj/model"}),
]
LONG_NAME = "Proj/" + "d" * 120 + "/model"


def inputs():
    for i, text in enumerate(ABAQUS):
        yield "abaqus", f"{i}.inp", text.encode()
    for i, text in enumerate(ABAQUS_INCLUDES):
        yield "abaqus_includes", f"{i}.txt", text.encode("utf-8", "surrogateescape")
    for i, data in enumerate(MECHANICAL):
        yield "mechanical_streams", f"{i}.bin", data
    for i, text in enumerate(AEDT):
        yield "aedt", f"{i}.aedt", text.encode()
    yield "aedtz", "0.aedtz", zip_bytes({"project/p.aedt": AEDT[0]})
    yield "aedtz", "1.aedtz", zip_bytes({"readme.txt": "x", "P.AEDT": AEDT[1]}, zipfile.ZIP_STORED)
    yield "aedtz", "2.aedtz", zip_bytes({"p.aedt": AEDT[2]}, zipfile.ZIP_BZIP2)
    yield "aedtz", "3.aedtz", crafted([Rec("p.aedt", deflated(AEDT[0].encode()), plain=AEDT[0].encode(),
                                           method=DEFLATE, zip64=True)], zip64_end=True)
    for method in ("Deflate64", "PPMd"):
        yield "aedtz", f"{method}.aedtz", seven({"p.aedt": AEDT[1].encode()}, method)
        yield "comsol", f"{method}.mph", seven({k: v.encode() if isinstance(v, str) else v
                                                 for k, v in COMSOL_MEMBERS.items()}, method)
    yield "comsol", "0.mph", zip_bytes(COMSOL_MEMBERS)
    yield "comsol", "1.mph", zip_bytes(COMSOL_MEMBERS, zipfile.ZIP_STORED)
    yield "comsol", "2.mph", zip_bytes(COMSOL_MEMBERS, zipfile.ZIP_LZMA)
    yield "comsol", "3.mph", zip_bytes({"fileversion": "6.0", "smodel.json": '{"a":[1,2,{"b":null}]}'})
    yield "pack", "0.pack", zip_bytes({n: b"" if n.endswith("/") else b"data" * 10 for n in PACK_NAMES})
    yield "pack", "1.pack", zip_bytes({n: b"" if n.endswith("/") else b"data" for n in PACK_NAMES}, zipfile.ZIP_STORED)
    yield "pack", "2.pack", crafted([Rec("A/pdproject/group", b"g", zip64=True), Rec("A/x/", b""),
                                     Rec("A/\xe9", b"u", flags=0x800)], zip64_end=True)
    for i, text in enumerate(FLOXML):
        yield "floxml", f"{i}.floxml", text.encode()
    yield "tzr", "0.tzr", tar_bytes(TZR_MEMBERS)
    yield "tzr", "1.tzr", tar_bytes(TZR_MEMBERS + [(LONG_NAME, tarfile.REGTYPE, b"x", {})], tarfile.PAX_FORMAT)
    yield "tzr", "2.tzr", tar_bytes(TZR_MEMBERS + [(LONG_NAME, tarfile.REGTYPE, b"x", {})], tarfile.GNU_FORMAT)
    yield "tzr", "3.tzr", gzip.compress(tar_bytes(TZR_MEMBERS, tarfile.USTAR_FORMAT), mtime=0)
    yield "tzr", "4.tzr", gzip.compress(tar_bytes(TZR_MEMBERS[:2]), mtime=0)[:-4]  # cut inside the trailer


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    OUT = sys.argv[1]
    for target, name, data in inputs():
        if data is None:
            continue
        os.makedirs(os.path.join(OUT, target), exist_ok=True)
        with open(os.path.join(OUT, target, name), "wb") as f:
            f.write(data)
