"""Format names as `inspect(..., format=...)` takes them, and the default scan options."""
import pytest

ALIASES = {
    "comsol-mph": ["comsol-mph", "mph"],
    "abaqus-inp": ["abaqus-inp", "inp", "inc"],
    "fluent-hdf5": ["fluent-hdf5", "fluent-h5", "cas.h5", "msh.h5"],
    "hfss-aedt": ["hfss-aedt", "aedt", "aedtz"],
    "ansys-mechanical": ["ansys-mechanical", "mechanical", "mechdb", "mechdat"],
    "icepak-tzr": ["icepak-tzr", "icepak", "tzr"],
    "flotherm-floxml": ["flotherm-floxml", "flotherm", "floxml"],
    "flotherm-pack": ["flotherm-pack", "pack"],
}


@pytest.fixture
def deck(tmp_path):
    # Named so that detection finds nothing: any format that comes out was forced.
    p = tmp_path / "model.txt"
    p.write_text("*Heading\nforced\n*Node\n1, 0, 0, 0\n")
    return str(p)


def outcome(kv, path, fmt):
    try:
        return ("ok", kv.inspect(path, format=fmt)["format"])
    except RuntimeError as e:
        return ("error", str(e))


@pytest.mark.parametrize("name", ["abaqus-inp", "ABAQUS-INP", "Abaqus-Inp", "inp", "INP", "Inp", "inc", "InC"])
def test_abaqus_names_force_the_reader(kv, deck, name):
    r = kv.inspect(deck, format=name)
    assert r["format"] == "abaqus-inp"
    assert r["summary"]["data"]["title"] == "forced"
    assert r["summary"]["data"]["node_count"] == 1


@pytest.mark.parametrize(
    "canonical, alias",
    [(c, a) for c, names in ALIASES.items() for a in names + [n.upper() for n in names] + [n.title() for n in names]],
)
def test_every_alias_selects_the_same_reader_as_its_format(kv, deck, canonical, alias):
    got = outcome(kv, deck, alias)
    assert got == outcome(kv, deck, canonical)
    if got[0] == "ok":
        assert got[1] == canonical
    else:
        assert not got[1].startswith("unknown format:")
        assert got[1] != "auto is not a concrete format"


@pytest.mark.parametrize("name", ["auto", "AUTO", "Auto", "aUtO"])
def test_auto_in_any_case_detects(kv, tmp_path, name):
    p = tmp_path / "x.inp"
    p.write_text("")
    assert kv.inspect(str(p), format=name)["format"] == "abaqus-inp"
    notes = tmp_path / "notes.txt"
    notes.write_text("")
    with pytest.raises(RuntimeError, match="^unsupported file format for "):
        kv.inspect(str(notes), format=name)


@pytest.mark.parametrize(
    "name, message",
    [
        ("", "unknown format: "),
        ("auto ", "unknown format: auto "),
        (" auto", "unknown format:  auto"),
        ("autos", "unknown format: autos"),
        (" mph", "unknown format:  mph"),
        ("Fluent-HDF5 ", "unknown format: fluent-hdf5 "),
        ("inp\n", "unknown format: inp\n"),
        ("fluent", "unknown format: fluent"),
        ("FLUENT", "unknown format: fluent"),
        ("dat.h5", "unknown format: dat.h5"),
        ("hdf5", "unknown format: hdf5"),
        ("h5", "unknown format: h5"),
        ("xml", "unknown format: xml"),
        ("aedt.lock", "unknown format: aedt.lock"),
        ("comsol", "unknown format: comsol"),
        (".inp", "unknown format: .inp"),
        ("abaqus_inp", "unknown format: abaqus_inp"),
        ("ÍNP", "unknown format: Ínp"),  # only ASCII letters are lowered
        ("ınp", "unknown format: ınp"),  # a dotless i is no i
    ],
)
def test_unknown_names(kv, deck, name, message):
    with pytest.raises(RuntimeError) as e:
        kv.inspect(deck, format=name)
    assert e.value.args == (message,)


def test_unknown_name_is_reported_before_the_file_is_looked_at(kv, tmp_path):
    with pytest.raises(RuntimeError) as e:
        kv.inspect(str(tmp_path / "missing.inp"), format="nope")
    assert str(e.value) == "unknown format: nope"


def test_forced_format_ignores_the_name(kv, tmp_path):
    # A FloXML-looking name and a name without any suffix are both read as decks when told so.
    for name in ("case.xml", "README", "model.mph"):
        p = tmp_path / name
        p.write_text("*Heading\nT\n")
        r = kv.inspect(str(p), format="inp")
        assert (r["format"], r["file_name"], r["summary"]["kind"]) == ("abaqus-inp", name, "abaqus-inp")


# --- default scan options --------------------------------------------------------------------

CANDIDATES = [
    "a.mph", "a.inp", "a.inc", "a.cas.h5", "a.msh.h5", "a.aedt", "a.aedtz", "a.mechdb", "a.mechdat", "a.tzr",
    "a.floxml", "a.pack", "A.INP", "B.MPH", "C.Cas.H5", ".pack", ".inp",
]
NOT_CANDIDATES = [
    "a.h5", "a.dat.h5", "a.txt", "a.inp.bak", "a.aedt.lock", "a.inpx", "inp", "a.mph~", "a.xml", "a.XML",
    "a.in", "a.mp",
]


@pytest.mark.parametrize("name", CANDIDATES)
def test_default_patterns_admit(kv, tmp_path, name):
    (tmp_path / name).write_bytes(b"*Heading\nT\n")
    try:
        results = kv.scan([str(tmp_path)])
    except RuntimeError:
        return  # inspected, and that format's reader refused the bytes
    assert len(results) == 1 and results[0]["file_name"] == name


@pytest.mark.parametrize("name", NOT_CANDIDATES)
def test_default_patterns_and_detection_skip(kv, tmp_path, name):
    # ".xml" files pass the patterns but this one has no FloXML root.
    (tmp_path / name).write_bytes(b"*Heading\nT\n")
    assert kv.scan([str(tmp_path)]) == []
    assert kv.scan([str(tmp_path / name)]) == []


def test_default_scan_is_recursive_without_paths(kv, tmp_path):
    sub = tmp_path / "one" / "two"
    sub.mkdir(parents=True)
    (sub / "deep.inp").write_text("")
    (r,) = kv.scan([str(tmp_path)])
    assert "path" not in r and r["file_name"] == "deep.inp"
