"""The summary view through the module: the frame, bounded lists and clamped texts of Abaqus decks."""
import os

import pytest

SENTENCE = "Keyword inventory only; generated entities and solver semantics are not evaluated."
NO_WARNINGS = {"total": 0, "sample": [], "truncated": False}
FRAME_KEYS = ["schema_version", "view", "file_name", "format", "ok", "warnings", "limitations", "summary"]
COMPACT_KEYS = [
    "title", "includes", "node_count", "element_count", "materials", "sections", "steps", "boundary_keywords",
    "load_keywords", "output_keywords", "unknown_keywords",
]
ELLIPSIS = "\u2026"


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data.encode() if isinstance(data, str) else data)
    return path if isinstance(path, bytes) else str(path)


def bounded(items, total=None):
    total = len(items) if total is None else total
    return {"total": total, "sample": items[:8], "truncated": total > 8}


def test_frame_keys_and_fixed_values(kv, tmp_path):
    p = write(tmp_path / "m.inp", "*Heading\nT\n*Node\n1\n2\n*Element\n1\n*Material, name=Steel\n")
    s = kv.inspect(p, summary=True)
    assert list(s) == FRAME_KEYS
    assert s["schema_version"] == 1 and s["view"] == "summary"
    assert (s["file_name"], s["format"], s["ok"]) == ("m.inp", "abaqus-inp", True)
    assert s["warnings"] == NO_WARNINGS
    assert s["limitations"] == [SENTENCE] and len(SENTENCE.encode()) == 82
    assert list(s["summary"]) == ["kind", "data"] and s["summary"]["kind"] == s["format"]
    data = s["summary"]["data"]
    assert list(data) == COMPACT_KEYS
    assert data == {
        "title": "T",
        "includes": NO_WARNINGS,
        "node_count": 2,
        "element_count": 1,
        "materials": bounded(["Steel"]),
        "sections": NO_WARNINGS,
        "steps": NO_WARNINGS,
        "boundary_keywords": NO_WARNINGS,
        "load_keywords": NO_WARNINGS,
        "output_keywords": NO_WARNINGS,
        "unknown_keywords": NO_WARNINGS,
    }
    with_path = kv.inspect(p, include_paths=True, summary=True)
    assert list(with_path) == FRAME_KEYS[:2] + ["path"] + FRAME_KEYS[2:]
    assert with_path["path"] == p


def test_every_list_is_bounded_and_counts_are_copied(kv, tmp_path):
    text = "*Heading\n\n"  # no title
    text += "".join("*Include, input=missing%d.inc\n" % (9 - i) for i in range(9))
    text += "*Include, input=missing9.inc\n"
    text += "".join("*Material, name=M%d\n" % i for i in range(8))
    text += "".join("*S%d Section, material=X\n" % i for i in range(9))
    text += "*Step\n*Static\n*Dynamic\n*Frequency\n*Heat Transfer\n*Boundary\n*Cload\n*Dload\n"
    text += "".join("*Out%d Print\n" % i for i in range(12))
    text += "*Node\n" + "1\n" * 1000
    s = kv.inspect(write(tmp_path / "m.inp", text), summary=True)
    full = kv.inspect(str(tmp_path / "m.inp"))["summary"]["data"]
    data = s["summary"]["data"]
    assert data["title"] is None and data["node_count"] == 1000
    # Include paths keep walk order and duplicates; the keyword lists come sorted.
    assert data["includes"] == bounded(full["includes"]) and data["includes"]["total"] == 10
    assert data["includes"]["sample"][0] == "missing9.inc" and data["includes"]["sample"][-1] == "missing2.inc"
    assert data["materials"] == {"total": 8, "sample": ["M%d" % i for i in range(8)], "truncated": False}
    assert data["sections"] == {"total": 9, "sample": ["S%d SECTION:X" % i for i in range(8)], "truncated": True}
    assert data["steps"] == bounded(["DYNAMIC", "FREQUENCY", "HEAT TRANSFER", "STATIC"])
    assert data["boundary_keywords"] == bounded(["BOUNDARY"])
    assert data["load_keywords"] == bounded(["CLOAD", "DLOAD"])
    assert data["output_keywords"] == bounded(full["output_keywords"]) and full["output_keywords"][0] == "OUT0 PRINT"
    assert data["unknown_keywords"] == NO_WARNINGS


@pytest.mark.parametrize(
    "value, clamped",
    [
        ("a" * 256, "a" * 256),
        ("a" * 257, "a" * 256 + ELLIPSIS),
        ("\u00e9" * 200, "\u00e9" * 128 + ELLIPSIS),
        ("a" * 255 + "\u20ac" + "b", "a" * 255 + ELLIPSIS),
        ("a" * 253 + "\u20ac" + "b", "a" * 253 + "\u20ac" + ELLIPSIS),
        ("a" * 252 + "\U0001F600" + "b", "a" * 252 + "\U0001F600" + ELLIPSIS),
        ("a" * 253 + "\U0001F600" + "b", "a" * 253 + ELLIPSIS),
    ],
    ids=["256-ascii", "257-ascii", "two-byte", "three-byte-across", "three-byte-fits", "four-byte-fits",
         "four-byte-across"],
)
def test_texts_are_clamped_in_the_summary_only(kv, tmp_path, value, clamped):
    text = "*Heading\n%s\n*Include, input=%s\n*Material, name=%s\n*%s\n" % (value, value, value, value.upper())
    p = write(tmp_path / "m.inp", text)
    full = kv.inspect(p)["summary"]["data"]
    assert full["title"] == value and full["includes"] == [value] and full["materials"] == [value]
    data = kv.inspect(p, summary=True)["summary"]["data"]
    assert data["title"] == clamped
    assert data["includes"]["sample"] == [clamped]
    assert data["materials"]["sample"] == [clamped]
    assert data["unknown_keywords"]["sample"] == [clamped.upper()]
    assert len(clamped.encode()) <= 259


def test_long_path_is_clamped(kv, tmp_path):
    d = tmp_path / ("d" * 120) / ("\u00e9" * 60)  # ASCII, then two-byte characters across byte 256
    p = write(d / "m.inp", "")
    s = kv.inspect(p, include_paths=True, summary=True)
    raw = p.encode()
    assert len(raw) > 256
    cut = 256 if raw[256] & 0xC0 != 0x80 else 255
    assert s["path"] == raw[:cut].decode() + ELLIPSIS
    assert s["file_name"] == "m.inp"
    assert kv.inspect(p, include_paths=True)["path"] == p


def test_file_name_is_clamped_after_replacement(kv, tmp_path):
    # 251 invalid bytes become 251 three-byte replacement characters: 757 bytes of text.
    base = os.fsencode(str(tmp_path))
    write(os.path.join(base, b"\xff" * 251 + b".inp"), "*Heading\nT\n")
    (full,) = kv.scan([str(tmp_path)], include_paths=True)
    assert full["file_name"] == "\ufffd" * 251 + ".inp"
    (s,) = kv.scan([str(tmp_path)], include_paths=True, summary=True)
    assert s["file_name"] == "\ufffd" * 85 + ELLIPSIS
    assert s["path"].endswith(ELLIPSIS) and len(s["path"].encode()) <= 259


def test_scan_summarises_every_result_in_order(kv, tmp_path):
    for i, name in enumerate(["b.inp", "a/c.inc", "a/d.inp", "e.inp", "notes.txt"]):
        write(tmp_path / name, "*Heading\nDeck %d\n*Node\n%s" % (i, "1\n" * i))
    full = kv.scan([str(tmp_path), str(tmp_path / "e.inp")], include_paths=True)
    summaries = kv.scan([str(tmp_path), str(tmp_path / "e.inp")], include_paths=True, summary=True)
    assert len(full) == len(summaries) == 5
    for f, s in zip(full, summaries):
        assert list(s) == FRAME_KEYS[:2] + ["path"] + FRAME_KEYS[2:]
        assert (s["path"], s["file_name"], s["format"]) == (f["path"], f["file_name"], f["format"])
        assert s["limitations"] == [SENTENCE] and s["warnings"] == NO_WARNINGS
        assert s["summary"]["data"]["title"] == f["summary"]["data"]["title"]
        assert s["summary"]["data"]["node_count"] == f["summary"]["data"]["node_count"]
    assert kv.inspect(str(tmp_path / "b.inp"), summary=True) == {
        k: v for k, v in summaries[[f["file_name"] for f in full].index("b.inp")].items() if k != "path"
    }


def test_failures_are_the_same_with_the_summary(kv, tmp_path):
    write(tmp_path / "bad.inp", b"\xff")
    for call in (lambda: kv.inspect(str(tmp_path / "bad.inp"), summary=True),
                 lambda: kv.scan([str(tmp_path)], summary=True)):
        with pytest.raises(RuntimeError) as e:
            call()
        assert e.value.args == ("io error: stream did not contain valid UTF-8",)
