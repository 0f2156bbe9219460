import json
import zipfile

import pytest

from conftest import peak_memory, under_asan
from zipfixtures import DEFLATE, Rec, crafted_zip, deflated, sevenzip

KEYS = ["schema", "saved_in", "title", "description", "comsol_version", "node_type", "is_runnable", "parameters",
        "physics_tags", "study_tags", "material_tags", "used_licenses", "size_breakdown", "entries"]


def make_mph(tmp_path, members, name="m.mph"):
    path = tmp_path / name
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        for n, data in members.items():
            z.writestr(n, data)
    return str(path)


def comsol(kv, path, **kw):
    result = kv.inspect(str(path), **kw)
    assert result["format"] == "comsol-mph"
    assert result["summary"]["kind"] == "comsol-mph"
    return result["summary"]["data"]


def comsol_of(kv, tmp_path, members):
    return comsol(kv, make_mph(tmp_path, members))


def test_full_record(kv, tmp_path):
    rec = comsol_of(kv, tmp_path, {
        "fileversion": "  5.6.0.280 : COMSOL Multiphysics 6.1.0.252  ",
        "modelinfo.xml": '<?xml version="1.0" encoding="utf-8"?><modelinfo><title>Busbar</title>'
                         "<description>Joule heating</description><comsolVersion>6.1</comsolVersion>"
                         "<nodeType>model</nodeType><isRunnable>true</isRunnable></modelinfo>",
        "dmodel.xml": '<model><param param="L" value="9[cm]" reference="length"/><param param="wb" value="5"/>'
                      '<physics tag="ec"/><physics tag="ht"/><study tag="std1"/><material tag="mat1"/></model>',
        "smodel.json": json.dumps({"nodes": [{"tag": "ht", "apiClass": "Physics"},
                                             {"tag": "std2", "type": "Study"},
                                             {"tag": "mat2", "apiClass": "Material"}]}),
        "usedlicenses.txt": "COMSOL\nHEATTRANSFER\n",
        "savepoint1/model.mphbin": b"s" * 300,
        "mesh1.mphbin": b"m" * 40,
        "geometry/geom1.mphbin": b"g" * 20,
        "binaries/x.mphbin": b"b" * 10,
    })
    assert list(rec) == KEYS
    assert rec["schema"] == "5.6.0.280"
    assert rec["saved_in"] == "COMSOL Multiphysics 6.1.0.252"
    assert (rec["title"], rec["description"], rec["comsol_version"], rec["node_type"], rec["is_runnable"]) == (
        "Busbar", "Joule heating", "6.1", "model", True)
    assert rec["parameters"] == [{"name": "L", "value": "9[cm]", "reference": "length"},
                                 {"name": "wb", "value": "5", "reference": None}]
    assert rec["physics_tags"] == ["ec", "ht"]  # "ht" from both members, once
    assert rec["study_tags"] == ["std1", "std2"]
    assert rec["material_tags"] == ["mat1", "mat2"]
    assert rec["used_licenses"] == ["COMSOL", "HEATTRANSFER"]
    assert [b["bucket"] for b in rec["size_breakdown"]] == ["binary", "data", "geometry", "mesh", "solution"]
    assert {b["bucket"]: b["bytes"] for b in rec["size_breakdown"]}["solution"] == 300
    assert rec["entries"] == sorted(["fileversion", "modelinfo.xml", "dmodel.xml", "smodel.json", "usedlicenses.txt",
                                     "savepoint1/model.mphbin", "mesh1.mphbin", "geometry/geom1.mphbin",
                                     "binaries/x.mphbin"])


def test_empty_archive(kv, tmp_path):
    rec = comsol_of(kv, tmp_path, {})
    assert rec == {k: ([] if k in KEYS[7:] else None) for k in KEYS}


@pytest.mark.parametrize("name, bucket", [
    ("Model/Mesh1.mphbin", "mesh"),          # "mesh" comes before ".mphbin"
    ("geommanager1.mphbin", "geometry"),
    ("SAVEPOINT2/x.mphbin", "solution"),
    ("a/savepoint.mphbin", "binary"),        # "savepoint" only counts at the start
    ("solutions/geometry_mesh.dat", "solution"),
    ("data.MPHBIN", "binary"),
    ("model.xml", "data"),
    ("mesh/", "mesh"),                       # a folder of size 0 still creates its bucket
])
def test_size_buckets(kv, tmp_path, name, bucket):
    size = 0 if name.endswith("/") else 17
    rec = comsol_of(kv, tmp_path, {name: b"x" * size})
    assert rec["size_breakdown"] == [{"bucket": bucket, "bytes": size}]
    assert rec["entries"] == [name]


def test_bucket_totals_wrap_around(kv, tmp_path):
    path = crafted_zip(tmp_path / "w.mph", [Rec("a.mphbin", usize=2**63, zip64=True),
                                            Rec("b.mphbin", usize=2**63 + 5, zip64=True)])
    assert comsol(kv, path)["size_breakdown"] == [{"bucket": "binary", "bytes": 5}]


def test_only_the_exact_names_are_read(kv, tmp_path):
    junk = b"\xff<not xml & not json"
    rec = comsol_of(kv, tmp_path, {"Dmodel.xml": junk, "dmodel.XML": junk, "model/dmodel.xml": junk,
                                   "SMODEL.JSON": junk, "FileVersion": junk})
    assert rec["entries"] == ["Dmodel.xml", "FileVersion", "SMODEL.JSON", "dmodel.XML", "model/dmodel.xml"]
    assert rec["schema"] is None and rec["saved_in"] is None and rec["parameters"] == []
    assert rec["size_breakdown"] == [{"bucket": "data", "bytes": 5 * len(junk)}]


def test_repeated_member_name_reads_the_last_record(kv, tmp_path):
    good = b'<model><param param="p" value="1"/></model>'
    path = crafted_zip(tmp_path / "d.mph", [
        Rec("dmodel.xml", b"damaged deflate data", plain=b"x" * 5000, method=DEFLATE),
        Rec("other.txt", b"o"),
        Rec("dmodel.xml", deflated(good), plain=good, method=DEFLATE),
    ])
    rec = comsol(kv, path)
    assert rec["entries"] == ["dmodel.xml", "other.txt"]
    assert rec["parameters"] == [{"name": "p", "value": "1", "reference": None}]
    assert rec["size_breakdown"] == [{"bucket": "data", "bytes": len(good) + 1}]


@pytest.mark.parametrize("text, schema, saved_in", [
    ("  a : b  ", "a", "b"),
    ("a:b:c", "a", "b:c"),
    (":", "", ""),
    ("x", None, "x"),
    (" \t\r\n\u3000 ", None, None),
    ("", None, None),
])
def test_file_version(kv, tmp_path, text, schema, saved_in):
    rec = comsol_of(kv, tmp_path, {"fileversion": text})
    assert (rec["schema"], rec["saved_in"]) == (schema, saved_in)


def test_used_licenses(kv, tmp_path):
    rec = comsol_of(kv, tmp_path, {"usedlicenses.txt": " A\r\n\r\nB \n A"})
    assert rec["used_licenses"] == ["A", "B", "A"]
    assert comsol_of(kv, tmp_path, {"usedlicenses.txt": ""})["used_licenses"] == []


MI = ("title", "description", "comsol_version", "node_type", "is_runnable")


@pytest.mark.parametrize("xml, expected", [
    ("<m><title>First</title><title>Second</title></m>", {"title": "Second"}),
    # a reference splits the text: "A", the reference, "B", each trimmed; the last wins
    ("<m><title>A &amp; B</title></m>", {"title": "B"}),
    ("<m><title><![CDATA[hidden]]></title></m>", {}),
    # the text after </title> is still keyed by "title"
    ("<m><title>T</title>tail</m>", {"title": "tail"}),
    ('<info Title="A" IsRunnable="YES"/>', {"title": "A", "is_runnable": True}),
    ('<info title=" T " runnable=" true"/>', {"title": " T "}),
    ('<info title=""/>', {"title": ""}),
    ("<m><runnable>true</runnable><runnable>maybe</runnable></m>", {}),
    ("<m><isRunnable>0</isRunnable><x nodeType='n' description='d'/></m>",
     {"is_runnable": False, "node_type": "n", "description": "d"}),
    ("<m><m:title>T</m:title></m>", {}),
    ('<?xml version="1.0"?><m/>', {}),
    ('<m><version>1</version><ComsolVersion>2</ComsolVersion></m>', {"comsol_version": "2"}),
    # attributes come before the element's name takes effect; a malformed one is skipped
    ('<title title="attr" x=y version="v">text</title>', {"title": "text", "comsol_version": "v"}),
    ("<m><title>\u00a0 Wide \u2003</title></m>", {"title": "Wide"}),
    ("", {}),
])
def test_modelinfo(kv, tmp_path, xml, expected):
    rec = comsol_of(kv, tmp_path, {"modelinfo.xml": xml})
    assert {k: rec[k] for k in MI if rec[k] is not None} == expected


@pytest.mark.skipif(under_asan, reason="AddressSanitizer inflates resident memory")
def test_modelinfo_tag_of_millions_of_attributes(tmp_path):
    # The repeat check runs over every key; a repeat at the end is still found (the first
    # value counts) and a key differing only in case is none.
    n = 2_000_000
    xml = ('<m title="first" version="1" ' + " ".join(f'a{i}=""' for i in range(n)) +
           ' title="second" Version="2"/>')
    path = make_mph(tmp_path, {"modelinfo.xml": xml})
    out, peak = peak_memory(f"""
        r = _korvane.inspect({path!r})["summary"]["data"]
        print(r["title"], r["comsol_version"])
        """)
    assert out == ["first 2"]
    # The member's text is held while it is read, and the check adds a few bytes a key; a hash
    # set of the keys took more than six times the text.
    assert peak < 3 * len(xml) / 2**20


@pytest.mark.parametrize("xml, params, physics, study, material", [
    ('<p param="w" value="2"/>', [{"name": "w", "value": "2", "reference": None}], [], [], []),
    ('<param name="w" value="2"/>', [], [], [], []),
    ('<Physics tag="ht"/>', [], ["ht"], [], []),
    ('<physics tag="t1" param="q"/>', [{"name": "q", "value": None, "reference": None}], ["t1"], [], []),
    ('<node tag="n"/>', [], [], [], []),
    ('<m><STUDY tag="s2"></STUDY><study tag="s1"/><study tag="s2"/><Material tag=""/></m>', [], [], ["s1", "s2"], [""]),
    # a repeated attribute keeps its first value; the value is taken as written
    ('<p param="a" param="b" value="x &amp; y" reference=" r "/>',
     [{"name": "a", "value": "x &amp; y", "reference": " r "}], [], [], []),
    ('<m><p param="z"/><p param="z"/></m>', [{"name": "z", "value": None, "reference": None}] * 2, [], [], []),
    ("", [], [], [], []),
])
def test_dmodel(kv, tmp_path, xml, params, physics, study, material):
    rec = comsol_of(kv, tmp_path, {"dmodel.xml": xml})
    assert rec["parameters"] == params
    assert (rec["physics_tags"], rec["study_tags"], rec["material_tags"]) == (physics, study, material)


@pytest.mark.parametrize("text, physics, study, material", [
    ('{"tag": "s1", "apiClass": "Study"}', [], ["s1"], []),
    ('{"tag": "p1", "type": "PHYSICS"}', ["p1"], [], []),
    ('{"tag": "m1", "apiClass": 5, "type": "material"}', [], [], []),
    ('{"tag": 3, "type": "study"}', [], [], []),
    ('[{"x": {"tag": "a", "type": "material"}}]', [], [], ["a"]),
    ('{"tag": "t", "apiClass": "Study", "children": [{"tag": "t", "type": "study"}, {"tag": "u", "type": "geom"}]}',
     [], ["t"], []),
    # a repeated key counts with its last value, and the earlier value is not walked
    ('{"tag": "a", "type": "study", "tag": "b"}', [], ["b"], []),
    ('{"tag": "a", "apiClass": 1, "apiClass": "Physics"}', ["a"], [], []),
    ('{"tag": "a", "apiClass": "Physics", "apiClass": null, "type": "study"}', [], [], []),
    ('{"x": {"tag": "hidden", "type": "study"}, "x": 1}', [], [], []),
    ('{"x": 1, "x": {"tag": "shown", "type": "study"}}', [], ["shown"], []),
    ('{"t\\u0061g": "esc", "type": "study"}', [], ["esc"], []),
    # numbers of any size are valid, though no number is ever used
    ('{"big": 123456789012345678901234567890, "neg": -9223372036854775809, "f": 1.5e400, '
     '"tag": "n", "type": "study"}', [], ["n"], []),
    ('"just a string"', [], [], []),
    (" null ", [], [], []),
])
def test_smodel(kv, tmp_path, text, physics, study, material):
    rec = comsol_of(kv, tmp_path, {"smodel.json": text})
    assert (rec["physics_tags"], rec["study_tags"], rec["material_tags"]) == (physics, study, material)


def test_smodel_nesting_limit(kv, tmp_path):
    def nested(levels, inner):
        return "[" * levels + inner + "]" * levels

    ok = [nested(127, "1"), nested(127, ""), "[" * 126 + '{"tag":"deep","type":"study"}' + "]" * 126,
          '{"a": ' + nested(126, "1") + ', "a": 1}']
    for text in ok:
        comsol_of(kv, tmp_path, {"smodel.json": text})
    assert comsol_of(kv, tmp_path, {"smodel.json": ok[2]})["study_tags"] == ["deep"]
    # The limit holds for the whole value, the earlier value of a repeated key included.
    too_deep = [nested(128, ""), nested(128, "1"), "[" * 127 + "{}" + "]" * 127, nested(5000, ""),
                '{"a": ' + nested(127, "") + ', "a": 1}']
    for text in too_deep:
        with pytest.raises(RuntimeError, match=r"^json error: .*too deep"):
            comsol_of(kv, tmp_path, {"smodel.json": text})


@pytest.mark.parametrize("members, message", [
    ({"modelinfo.xml": "<title>T</titel>"}, r"^xml error: "),
    ({"dmodel.xml": "<a>x & y</a>"}, r"^xml error: "),
    ({"smodel.json": ""}, r"^json error: "),
    ({"smodel.json": "{} {}"}, r"^json error: "),
    ({"smodel.json": '{"a": [1, 2}'}, r"^json error: "),
    ({"smodel.json": "[012345678901234567890123]"}, r"^json error: "),
    ({"smodel.json": "[-123456789012345678901234x]"}, r"^json error: "),
    # the steps run in the order modelinfo, dmodel, smodel
    ({"smodel.json": "", "dmodel.xml": "<a></b>"}, r"^xml error: "),
    ({"usedlicenses.txt": b"ok\n\xff\n"}, r"^io error: stream did not contain valid UTF-8$"),
    ({"smodel.json": b'{"tag": "\xe9"}'}, r"^io error: stream did not contain valid UTF-8$"),
])
def test_member_failures(kv, tmp_path, members, message):
    with pytest.raises(RuntimeError, match=message):
        comsol_of(kv, tmp_path, members)


def test_archive_failures(kv, tmp_path):
    enc = sevenzip(tmp_path / "enc.mph", {"geometry.mphbin": b"g" * 100}, "Deflate", password="pw")
    with pytest.raises(RuntimeError, match=r'^zip error: member "geometry.mphbin" is encrypted$'):
        comsol(kv, enc)

    # A model member larger than the reader holds in memory is refused by name, before any
    # of it is inflated.
    huge = crafted_zip(tmp_path / "huge.mph", [Rec("dmodel.xml", deflated(b"<a/>"), plain=b"<a/>", method=DEFLATE,
                                                   usize=600 << 20)])
    with pytest.raises(RuntimeError, match=r'^io error: member "dmodel.xml" is larger than 536870912 bytes'):
        comsol(kv, huge)
    # The JSON member has a lower limit: its parser takes about fourteen times its size up front,
    # so a small deflated member recorded at hundreds of megabytes would cost gigabytes.
    for name, message in [("smodel.json", r'^io error: member "smodel.json" is larger than 67108864 bytes'),
                          ("dmodel.xml", r'^io error: member "dmodel.xml" holds 4 bytes where its recorded size is')]:
        path = crafted_zip(tmp_path / "big.mph", [Rec(name, deflated(b"[0]\n"), plain=b"[0]\n", method=DEFLATE,
                                                      usize=(64 << 20) + 1)])
        with pytest.raises(RuntimeError, match=message):
            comsol(kv, path)

    # A bomb: a few bytes that inflate past the recorded size stop at that size.
    bomb = b"\0" * (50 << 20)
    path = crafted_zip(tmp_path / "bomb.mph", [Rec("smodel.json", deflated(bomb), plain=bomb, method=DEFLATE,
                                                   usize=1 << 20)])
    with pytest.raises(RuntimeError, match=r'^io error: member "smodel.json" decodes to more than'):
        comsol(kv, path)

    text = tmp_path / "t.mph"
    text.write_text("not an archive")
    with pytest.raises(RuntimeError, match=r"^zip error: not a ZIP archive"):
        comsol(kv, text)
    with pytest.raises(RuntimeError, match=r"^io error: No such file or directory \(os error 2\)$"):
        comsol(kv, tmp_path / "missing.mph")


def test_summary_view(kv, tmp_path):
    members = {f"m{i:03d}.mphbin": b"" for i in range(300)}
    members["modelinfo.xml"] = "<m><title>" + "T" * 300 + "</title></m>"
    members["dmodel.xml"] = "<m>" + "".join(f'<p param="p{i}"/>' for i in range(9)) + "</m>"
    s = kv.inspect(make_mph(tmp_path, members), summary=True)
    assert s["format"] == "comsol-mph" and s["summary"]["kind"] == "comsol-mph"
    d = s["summary"]["data"]
    assert list(d) == KEYS
    assert d["entries"]["total"] == 302 and d["entries"]["truncated"] is True
    assert d["entries"]["sample"] == sorted(members)[:8]
    assert d["title"] == "T" * 256 + "\u2026"
    assert d["schema"] is None and d["is_runnable"] is None
    assert d["parameters"]["total"] == 9
    assert d["parameters"]["sample"][0] == {"name": "p0", "value": None, "reference": None}
    assert d["size_breakdown"] == {"total": 2, "sample": [{"bucket": "binary", "bytes": 0},
                                                          {"bucket": "data", "bytes": len(members["modelinfo.xml"]) +
                                                           len(members["dmodel.xml"])}], "truncated": False}
    assert d["physics_tags"] == {"total": 0, "sample": [], "truncated": False}
