"""Detection from the file name, the last-component rules, and the texts made from paths."""
import os

import pytest

DECK = b"*Heading\nT\n"


def write(path, data=DECK):
    with open(path, "wb") as f:
        f.write(data)
    return path


def outcome(kv, path, fmt="auto"):
    try:
        return ("ok", kv.inspect(path, format=fmt))
    except RuntimeError as e:
        return ("error", str(e))


def detected(kv, path, expected):
    """The format detection settles on: the one whose forced reader gives the same outcome,
    whatever that reader makes of the bytes."""
    got = outcome(kv, path)
    if got == ("error", "unsupported file format for " + path):
        return None
    if got[0] == "ok":
        return got[1]["format"]
    return expected if got == outcome(kv, path, expected) else got


@pytest.mark.parametrize(
    "name, expected",
    [
        ("model.inp", "abaqus-inp"),
        ("part.inc", "abaqus-inp"),
        ("MODEL.INP", "abaqus-inp"),
        ("Part.Inc", "abaqus-inp"),
        (".inp", "abaqus-inp"),
        ("archive.tar.inp", "abaqus-inp"),
        ("model.mph", "comsol-mph"),
        ("MODEL.MPH", "comsol-mph"),
        ("run.cas.h5", "fluent-hdf5"),
        ("RUN.MSH.H5", "fluent-hdf5"),
        ("project.aedt", "hfss-aedt"),
        ("project.aedtz", "hfss-aedt"),
        ("db.mechdb", "ansys-mechanical"),
        ("db.mechdat", "ansys-mechanical"),
        ("job.tzr", "icepak-tzr"),
        ("case.floxml", "flotherm-floxml"),
        ("proj.pack", "flotherm-pack"),
        (".pack", "flotherm-pack"),
        ("run.dat.h5", None),
        ("run.h5", None),
        ("cas.h5.bak", None),
        ("project.aedt.lock", None),
        ("notes.txt", None),
        ("model.inp.bak", None),
        ("model.inpx", None),
        ("inp", None),
        ("a.i", None),
        ("model_inp", None),
        ("case.xml", None),  # no FloXML root
        ("CASE.XML", None),
    ],
)
def test_suffix_table(kv, tmp_path, name, expected):
    path = write(str(tmp_path / name), b"<root/>\n" if name.lower().endswith(".xml") else DECK)
    assert detected(kv, path, expected) == expected


def test_detection_opens_no_file_outside_the_root_test(kv, tmp_path):
    # A missing deck is detected from its name and its reader answers.
    with pytest.raises(RuntimeError) as e:
        kv.inspect(str(tmp_path / "missing.inp"))
    assert str(e.value) == "io error: No such file or directory (os error 2)"
    # A missing ".xml" file fails the root test: unsupported, and no reader runs.
    missing_xml = str(tmp_path / "missing.xml")
    with pytest.raises(RuntimeError) as e:
        kv.inspect(missing_xml)
    assert str(e.value) == "unsupported file format for " + missing_xml


def test_last_component_drops_trailing_separators_and_dots(kv, tmp_path):
    write(str(tmp_path / "model.inp"))
    (tmp_path / "dir.inp").mkdir()
    # Detected by the last component; the reader then meets what the path really names.
    with pytest.raises(RuntimeError, match=r"^io error: Not a directory \(os error 20\)$"):
        kv.inspect(str(tmp_path / "model.inp") + "/")
    for suffix in ("", "/", "/.", "/./", "//"):
        with pytest.raises(RuntimeError, match=r"^io error: Is a directory \(os error 21\)$"):
            kv.inspect(str(tmp_path / "dir.inp") + suffix)


@pytest.mark.parametrize("path", ["", ".", "/", "./", "data/..", "..", "x.inp/.."])
def test_paths_without_last_component_are_not_detected(kv, tmp_path, monkeypatch, path):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "data").mkdir()
    (tmp_path / "x.inp").mkdir()
    with pytest.raises(RuntimeError) as e:
        kv.inspect(path)
    assert e.value.args == ("unsupported file format for " + path,)


def test_file_name_and_path_texts(kv, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "data").mkdir()
    write("data/MODEL.INP")
    r = kv.inspect("./data/MODEL.INP", include_paths=True)
    assert (r["path"], r["file_name"]) == ("./data/MODEL.INP", "MODEL.INP")
    r = kv.inspect("data//MODEL.INP", include_paths=True)
    assert (r["path"], r["file_name"]) == ("data//MODEL.INP", "MODEL.INP")
    r = kv.inspect("data/../data/MODEL.INP", include_paths=True)
    assert r["path"] == "data/../data/MODEL.INP"
    assert "path" not in kv.inspect("data/MODEL.INP")


def test_non_ascii_names_are_kept(kv, tmp_path):
    d = tmp_path / "données"
    d.mkdir()
    p = write(str(d / "Modèle.INP"))
    r = kv.inspect(p, include_paths=True)
    assert (r["path"], r["file_name"]) == (p, "Modèle.INP")
    notes = write(str(d / "nötes.txt"))
    with pytest.raises(RuntimeError) as e:
        kv.inspect(notes)
    assert e.value.args == ("unsupported file format for " + notes,)


@pytest.mark.parametrize(
    "raw, text",
    [
        (b"bad\xff.inp", "bad\ufffd.inp"),
        (b"\xe2\x82.inp", "\ufffd.inp"),  # a truncated sequence is one replacement
        (b"\xf0\x80\x80x.inp", "\ufffd\ufffd\ufffdx.inp"),  # an overlong lead: one per byte
        (b"\xed\xa0\x80.INP", "\ufffd\ufffd\ufffd.INP"),  # an encoded surrogate
        (b"caf\xc3\xa9\xc3.inc", "caf\u00e9\ufffd.inc"),
    ],
)
def test_invalid_utf8_names_get_replacement_characters(kv, tmp_path, raw, text):
    base = os.fsencode(str(tmp_path))
    sub = os.path.join(base, b"dir\xfe")
    os.mkdir(sub)
    write(os.path.join(sub, raw))
    (r,) = kv.scan([str(tmp_path)], include_paths=True)
    assert r["file_name"] == text
    assert r["path"] == str(tmp_path) + "/dir\ufffd/" + text
    assert r["format"] == "abaqus-inp"


def test_unsupported_message_holds_the_path_as_given(kv, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "sub").mkdir()
    write("sub/notes.txt")
    for path in ("sub/notes.txt", "./sub//notes.txt", str(tmp_path / "sub" / "notes.txt")):
        with pytest.raises(RuntimeError) as e:
            kv.inspect(path)
        assert e.value.args == ("unsupported file format for " + path,)


def test_paths_holding_nul_name_no_file(kv, tmp_path):
    write(str(tmp_path / "a.inp"))
    (tmp_path / "d").mkdir()
    write(str(tmp_path / "d" / "b.inp"))
    # Not the file before the NUL: the path names no file at all.
    with pytest.raises(RuntimeError) as e:
        kv.inspect(str(tmp_path / "a.inp") + "\0.inp")
    assert str(e.value) == "io error: file name contained an unexpected NUL byte"
    assert kv.scan([str(tmp_path / "a.inp") + "\0.inp", str(tmp_path / "d") + "\0/"]) == []
