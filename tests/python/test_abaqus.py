"""Abaqus input decks: lines, the keyword chain, titles, counts, includes and read errors."""
import os

import pytest

from conftest import peak_memory, under_asan

EMPTY = {
    "title": None,
    "includes": [],
    "node_count": 0,
    "element_count": 0,
    "materials": [],
    "sections": [],
    "steps": [],
    "boundary_keywords": [],
    "load_keywords": [],
    "output_keywords": [],
    "unknown_keywords": [],
}


def write(path, data):
    os.makedirs(os.path.dirname(str(path)) or ".", exist_ok=True)
    with open(path, "wb") as f:
        f.write(data.encode() if isinstance(data, str) else data)
    return str(path)


def record(kv, path):
    r = kv.inspect(str(path))
    assert r["format"] == "abaqus-inp" and r["summary"]["kind"] == "abaqus-inp"
    data = r["summary"]["data"]
    assert list(data) == list(EMPTY)
    return data


def deck(kv, tmp_path, text, name="m.inp"):
    return record(kv, write(tmp_path / name, text))


CASES = [
    # lines
    ("empty", "", {}),
    ("blank-and-comment-lines", "\n   \n** comment\n**\n\t\n\r\n", {}),
    ("last-line-without-line-feed", "*Node\n1\n2", {"node_count": 2}),
    ("leading-blanks", "   *Node\n\t1, 0\n  ** note\n", {"node_count": 1}),
    ("unicode-blanks-trimmed", "\u00a0*Node\u3000\n\u2003 1, 0\u0085\n", {"node_count": 1}),
    ("byte-order-mark-makes-a-data-line", "\ufeff*Node\n1\n", {}),
    ("lone-star-is-empty-keyword", "*Node\n1\n*\n2\n", {"node_count": 1, "unknown_keywords": [""]}),
    ("only-empty-pieces", "*  , ,\n", {"unknown_keywords": [""]}),
    ("double-star-is-comment", "**Node\n1\n", {}),
    # titles
    ("title", "*Heading\n  My model  \n", {"title": "My model"}),
    ("title-trimmed-of-unicode-blanks", "*HEADING\n\u00a0Titre été\u3000\n", {"title": "Titre été"}),
    ("title-after-blank-and-comment", "*heading\n\n** c\n Title here\n", {"title": "Title here"}),
    ("title-with-parameters", "*Heading, x=1\nT\n", {"title": "T"}),
    ("keyword-between-leaves-no-title", "*Heading\n*Node\n1, 0\n", {"node_count": 1}),
    ("first-title-stays", "*Heading\nFirst\n*Heading\nSecond\n", {"title": "First"}),
    ("only-the-first-data-line", "*Heading\nFirst\nSecond\n", {"title": "First"}),
    ("title-line-starting-like-data", "*Heading\n1, 2, 3\n", {"title": "1, 2, 3"}),
    # counts
    ("nodes-with-comment-between", "*Node\n1,0,0\n2,0,0\n3,0,0\n** c\n\n4,0,0\n", {"node_count": 4}),
    ("element-in-mixed-case-with-type", "*Element, type=C3D8\n1,1,2\n2,3,4\n", {"element_count": 2}),
    ("continuation-lines-count-again", "*ELEMENT, TYPE=C3D20\n1,2,3,\n4,5,6\n", {"element_count": 2}),
    ("node-after-empty-pieces", "*, ,Node\n1\n", {"node_count": 1}),
    (
        "similar-keywords-do-not-count",
        "*Node Output\nU\n*NSET, nset=A\n1,2\n*Elset, elset=B\n1\n*Nodes\n1\n",
        {"output_keywords": ["NODE OUTPUT"], "unknown_keywords": ["NODES"]},
    ),
    ("counting-ends-at-any-keyword", "*Node\n1\n*Elastic\n2\n*Node\n3\n*Element\n4\n5\n", {"node_count": 2, "element_count": 2}),
    # sections
    ("section-with-material", "* Solid Section, elset=E1, material=Steel\n1.\n", {"sections": ["SOLID SECTION:Steel"]}),
    ("section-without-material", "*Solid Section, elset=E1\n", {"sections": ["SOLID SECTION"]}),
    ("section-empty-material", "*Shell Section, material=\n", {"sections": ["SHELL SECTION:"]}),
    ("section-material-without-equals", "*Shell Section, MATERIAL\n", {"sections": ["SHELL SECTION:"]}),
    ("section-material-case-kept", "*beam section, Material = alu 6061 \n", {"sections": ["BEAM SECTION:alu 6061"]}),
    (
        "anything-containing-section",
        "*Section Controls, name=x\n*Cohesive Section, material=Glue\n*SECTIONS\n",
        {"sections": ["COHESIVE SECTION:Glue", "SECTION CONTROLS", "SECTIONS"]},
    ),
    (
        "section-and-output-go-to-output",
        "*Section Print\n*Section Output\n*Section File\n*Section Print, material=X\n",
        {"output_keywords": ["SECTION FILE", "SECTION OUTPUT", "SECTION PRINT"]},
    ),
    # outputs
    (
        "outputs",
        "*Node Print\n*El File\n*Output, field\n*Contact Output\n*Node File\n*El Print\n*Energy Print\n"
        "*PRINT, frequency=1\n*Outputs\n*FILE FORMAT\n*Printer\n",
        {
            "output_keywords": [
                "CONTACT OUTPUT", "EL FILE", "EL PRINT", "ENERGY PRINT", "NODE FILE", "NODE PRINT", "OUTPUT",
                "OUTPUTS", "PRINT",
            ],
            "unknown_keywords": ["FILE FORMAT", "PRINTER"],
        },
    ),
    # steps
    (
        "procedures-inside-a-step",
        "*Step, name=S1, nlgeom=YES\n*Static\n*Dynamic\n*Frequency\n*Heat Transfer, steady state\n*End Step\n",
        {"steps": ["DYNAMIC", "FREQUENCY", "HEAT TRANSFER", "STATIC"]},
    ),
    (
        "procedures-outside-a-step",
        "*Static\n*Dynamic\n*Heat Transfer\n*Frequency\n*Step\n*End Step\n*Static\n*Frequency\n",
        {"unknown_keywords": ["FREQUENCY"]},
    ),
    (
        "step-flag-kept-by-other-keywords",
        "*Step\n*Static\n*Boundary\n*Node\n*Step\n*Dynamic\n*END STEP\n*Heat Transfer\n",
        {"steps": ["DYNAMIC", "STATIC"], "boundary_keywords": ["BOUNDARY"]},
    ),
    ("other-procedures-are-unknown", "*Step\n*Buckle\n*Static, riks\n", {"steps": ["STATIC"], "unknown_keywords": ["BUCKLE"]}),
    ("blanks-inside-keyword-kept", "*Step\n*Heat  Transfer\n", {"unknown_keywords": ["HEAT  TRANSFER"]}),
    # materials and parameters
    (
        "material-name-any-case",
        "*Material, NAME=Steel\n*material, name=Steel\n*MATERIAL, Name = Alu \n",
        {"materials": ["Alu", "Steel"]},
    ),
    ("material-without-name-is-nothing", "*Material\n*Material, density=1\n", {}),
    ("name-without-equals-is-empty", "*Material, name\n", {"materials": [""]}),
    (
        "materials-sorted-by-bytes",
        "*Material, name=steel\n*Material, name=Steel\n*Material, name=STEEL\n*Material, name=Ärz\n"
        "*Material, name=Zinc\n*Material, name=Steel\n",
        {"materials": ["STEEL", "Steel", "Zinc", "steel", "Ärz"]},
    ),
    ("later-parameter-wins", "*Material, name=A, elastic, NAME=B\n", {"materials": ["B"]}),
    ("value-keeps-equals-and-quotes", '*Material, name=a=b\n*Material, name="Q"\n', {"materials": ['"Q"', "a=b"]}),
    ("parameter-text-trimmed", "*Material,  name  =  Steel 1  ,\n", {"materials": ["Steel 1"]}),
    ("empty-parameter-name", "*Material, =x\n", {}),
    # loads, boundaries, includes without input
    (
        "loads",
        "*Cload\n*Dload\n*Cflux\n*Dflux\n*Dsload\n*Temperature\n*Cload, op=NEW\n",
        {"load_keywords": ["CFLUX", "CLOAD", "DFLUX", "DLOAD", "DSLOAD", "TEMPERATURE"]},
    ),
    ("loads-outside-steps-too", "*End Step\n*dload\n", {"load_keywords": ["DLOAD"]}),
    ("boundary", "*Boundary\n1, 1, 3\n*BOUNDARY, type=displacement\n", {"boundary_keywords": ["BOUNDARY"]}),
    ("include-without-input-is-nothing", "*Include\n*Include, file=x.inc\n", {}),
    # the known-keyword table and unknown keywords
    ("known-keywords-unrecorded", "*Elastic\n*Density\n*Nset, nset=n\n*Elset, elset=e\n*Node\n*Element\n", {}),
    (
        "unknown-sorted-unique",
        "*Orientation, name=o\n*Amplitude\n*Orientation\n*Surface\n",
        {"unknown_keywords": ["AMPLITUDE", "ORIENTATION", "SURFACE"]},
    ),
    ("only-ascii-letters-upper-cased", "*Matériau\n*Ünit\n", {"unknown_keywords": ["MATéRIAU", "ÜNIT"]}),
    ("comma-only-keyword-piece", "*,name=x\n", {"unknown_keywords": ["NAME=X"]}),
]


@pytest.mark.parametrize("text, expected", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_keyword_chain(kv, tmp_path, text, expected):
    assert deck(kv, tmp_path, text) == {**EMPTY, **expected}


def test_crlf_reads_like_lf(kv, tmp_path):
    text = (
        "*Heading\n  Title  \n*Material, name=Steel\n*Solid Section, elset=E, material=Steel\n"
        "*Node\n1, 0\n2, 0\n*Step\n*Static\n*End Step\n*Include, input=sub.inc\n"
    )
    write(tmp_path / "sub.inc", "*Element\r\n1\r\n")
    lf = deck(kv, tmp_path, text, "lf.inp")
    crlf = deck(kv, tmp_path, text.replace("\n", "\r\n"), "crlf.inp")
    assert crlf == lf
    assert lf["title"] == "Title" and lf["includes"] == ["sub.inc"] and lf["element_count"] == 1
    assert lf["sections"] == ["SOLID SECTION:Steel"]


def test_deck_of_many_repeated_keywords(kv, tmp_path):
    text = "".join("*Material, name=M%d\n*Orientation\n*Node\n1\n" % (i % 50) for i in range(5000))
    r = deck(kv, tmp_path, text)
    assert r["node_count"] == 5000
    assert len(r["materials"]) == 50 and r["materials"] == sorted(r["materials"])
    assert r["unknown_keywords"] == ["ORIENTATION"]


# --- includes ------------------------------------------------------------------------------


def test_relative_and_nested_includes(kv, tmp_path):
    write(tmp_path / "m.inp", "*Heading\nMain\n*Include, input=sub/part.inc\n*Node\n1\n*INCLUDE, Input = tail.inc \n")
    write(tmp_path / "sub/part.inc", "*Node\n10\n11\n*Include, input=deeper.inc\n*Include, input=../side.inc\n")
    write(tmp_path / "sub/deeper.inc", "*Material, name=Deep\n*Node\n20\n")
    write(tmp_path / "side.inc", "*Material, name=Side\n")
    write(tmp_path / "tail.inc", "*Element\n1\n")
    write(tmp_path / "deeper.inc", "*Material, name=WRONG\n")  # not the one part.inc means
    r = record(kv, tmp_path / "m.inp")
    assert r["includes"] == ["sub/part.inc", "deeper.inc", "../side.inc", "tail.inc"]
    assert (r["node_count"], r["element_count"]) == (4, 1)
    assert r["materials"] == ["Deep", "Side"]
    assert r["title"] == "Main"


def test_absolute_include(kv, tmp_path):
    inc = write(tmp_path / "lib" / "abs.inc", "*Node\n1\n*Include, input=rel.inc\n")
    write(tmp_path / "lib" / "rel.inc", "*Node\n2\n")
    r = deck(kv, tmp_path, "*Include, input=%s\n" % inc, "deck/m.inp")
    assert r["includes"] == [inc, "rel.inc"] and r["node_count"] == 2


def test_includes_of_a_deck_given_relative_to_the_working_directory(kv, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    write("top.inp", "*Include, input=a.inc\n")
    write("a.inc", "*Node\n1\n")
    write("dir/m.inp", "*Include, input=a.inc\n")
    write("dir/a.inc", "*Node\n1\n2\n")
    assert record(kv, "top.inp")["node_count"] == 1
    assert record(kv, "dir/m.inp")["node_count"] == 2
    assert record(kv, "./dir/../dir/m.inp")["node_count"] == 2


@pytest.mark.parametrize(
    "value",
    ['"sub.inc"', "'sub.inc'", "missing.inc", "sub", "", "sub.inc/", "SUB.INC"],
    ids=["double-quoted", "single-quoted", "missing", "directory", "empty", "trailing-slash", "other-case"],
)
def test_includes_naming_no_regular_file_are_only_listed(kv, tmp_path, value):
    write(tmp_path / "sub.inc", "*Node\n1\n")
    os.mkdir(tmp_path / "sub")
    r = deck(kv, tmp_path, "*Include, input=%s\n*Node\n5\n" % value)
    assert r["includes"] == [value]
    assert r["node_count"] == 1


def test_includes_resolve_against_the_path_as_given_not_its_target(kv, tmp_path):
    # The deck is reached through a link in another directory: its includes resolve beside the
    # link, as the path reads, not beside the file the link leads to.
    write(tmp_path / "real/m.inp", "*Include, input=x.inc\n")
    write(tmp_path / "real/x.inc", "*Node\n1\n")
    write(tmp_path / "view/x.inc", "*Node\n1\n2\n")
    os.symlink(tmp_path / "real/m.inp", tmp_path / "view/m.inp")
    assert record(kv, tmp_path / "view/m.inp")["node_count"] == 2
    assert record(kv, tmp_path / "real/m.inp")["node_count"] == 1


def test_long_include_chain(kv, tmp_path):
    n = 400
    for i in range(n):
        write(tmp_path / ("d%03d.inc" % i), "*Node\n%d\n*Include, input=d%03d.inc\n*Material, name=M%03d\n" % (i, i + 1, i))
    r = deck(kv, tmp_path, "*Include, input=d000.inc\n")
    assert r["node_count"] == n
    assert r["includes"] == ["d%03d.inc" % i for i in range(n + 1)]
    assert r["materials"] == ["M%03d" % i for i in range(n)]


@pytest.mark.skipif(under_asan, reason="AddressSanitizer inflates resident memory")
def test_long_include_chain_holds_the_decks_text_not_a_buffer_each(tmp_path):
    n = 3000
    for i in range(n):
        write(tmp_path / ("d%d.inc" % i), "*Node\n%d\n*Include, input=d%d.inc\n*Material, name=M\n" % (i, i + 1))
    out, peak = peak_memory(f"""
        r = _korvane.inspect({str(tmp_path / "d0.inc")!r})["summary"]["data"]
        print(r["node_count"], len(r["includes"]), r["materials"])
        """)
    assert out == [f"{n} {n} ['M']"]
    # About a hundred kilobytes of decks: their text, paths and places in the walk take a few
    # MiB; a read buffer kept by every open deck took 750.
    assert peak < 32


def test_include_chain_of_decks_longer_than_a_read(kv, tmp_path):
    # Deeper than the decks kept open at once, so the oldest are read ahead and resumed later,
    # with includes before and after the first read's end.
    n, lines = 40, 150_000
    expected = 0
    for i in range(n):
        before = lines if i % 3 == 1 else 1
        expected += before + lines
        write(tmp_path / ("d%02d.inc" % i), "*Node\n" + "1\n" * before + "*Include, input=d%02d.inc\n*Node\n" % (i + 1) +
              "2\n" * lines + "*Material, name=M%02d\n" % i)
    r = deck(kv, tmp_path, "*Include, input=d00.inc\n")
    assert r["node_count"] == expected
    assert r["includes"] == ["d%02d.inc" % i for i in range(n + 1)]
    assert r["materials"] == ["M%02d" % i for i in range(n)]


def test_include_cycles_and_repeats_read_each_deck_once(kv, tmp_path):
    write(tmp_path / "a.inp", "*Include, input=b.inc\n*Node\n1\n*Include, input=a.inp\n*Include, input=./b.inc\n")
    write(tmp_path / "b.inc", "*Node\n2\n*Include, input=a.inp\n*Include, input=link.inc\n*Include, input=b.inc\n")
    os.symlink("b.inc", tmp_path / "link.inc")
    r = record(kv, tmp_path / "a.inp")
    assert r["includes"] == ["b.inc", "a.inp", "link.inc", "b.inc", "a.inp", "./b.inc"]
    assert r["node_count"] == 2


def test_deck_included_twice_counts_once(kv, tmp_path):
    write(tmp_path / "mesh.inc", "*Node\n1\n2\n*Material, name=M\n")
    r = deck(kv, tmp_path, "*Include, input=mesh.inc\n*Include, input=mesh.inc\n*Include, input=sub/../mesh.inc\n")
    assert r["includes"] == ["mesh.inc", "mesh.inc", "sub/../mesh.inc"]
    assert r["node_count"] == 2 and r["materials"] == ["M"]


def test_each_deck_has_its_own_keyword_state(kv, tmp_path):
    # The step of the including deck does not reach the included one, and back; node counting
    # does not carry into or out of an include; the including deck's current keyword is INCLUDE.
    write(tmp_path / "p.inc", "3\n*Static\n*Step\n*Dynamic\n*Node\n4\n5\n")
    r = deck(kv, tmp_path, "*Step\n*Node\n1\n*Include, input=p.inc\n2\n*Heat Transfer\n")
    assert r["steps"] == ["DYNAMIC", "HEAT TRANSFER"]
    assert r["node_count"] == 3
    write(tmp_path / "q.inc", "*Step\n")
    assert deck(kv, tmp_path, "*Include, input=q.inc\n*Static\n", "n.inp")["steps"] == []


def test_title_search_is_depth_first(kv, tmp_path):
    write(tmp_path / "t.inc", "*Heading\nInner\n")
    r = deck(kv, tmp_path, "*Include, input=t.inc\n*Heading\nMain\n")
    assert r["title"] == "Inner"
    # A pending heading does not cross into an include, nor survive the include line.
    write(tmp_path / "plain.inc", "data\n")
    r = deck(kv, tmp_path, "*Heading\n*Include, input=plain.inc\nAfter\n", "u.inp")
    assert r["title"] is None


def test_error_in_an_include_fails_the_whole_deck(kv, tmp_path):
    write(tmp_path / "bad.inc", b"*Node\n\xe9\n")
    write(tmp_path / "m.inp", "*Heading\nT\n*Include, input=bad.inc\n")
    with pytest.raises(RuntimeError) as e:
        kv.inspect(str(tmp_path / "m.inp"))
    assert e.value.args == ("io error: stream did not contain valid UTF-8",)


def test_include_value_holding_nul_names_no_file(kv, tmp_path):
    write(tmp_path / "sub.inc", "*Node\n1\n")
    r = deck(kv, tmp_path, "*Include, input=sub.inc\0x\n")
    assert r["includes"] == ["sub.inc\0x"] and r["node_count"] == 0


# --- read errors ---------------------------------------------------------------------------


def test_missing_deck(kv, tmp_path):
    with pytest.raises(RuntimeError) as e:
        kv.inspect(str(tmp_path / "missing.inp"))
    assert e.value.args == ("io error: No such file or directory (os error 2)",)


def test_directory_deck(kv, tmp_path):
    os.mkdir(tmp_path / "dir.inp")
    for path, fmt in ((tmp_path / "dir.inp", "auto"), (tmp_path, "abaqus-inp")):
        with pytest.raises(RuntimeError) as e:
            kv.inspect(str(path), format=fmt)
        assert e.value.args == ("io error: Is a directory (os error 21)",)


@pytest.mark.parametrize(
    "data",
    [
        b"\xff",
        b"*Heading\ncaf\xe9\n",  # Latin-1
        b"*Node\n1\n\xe2\x82",  # truncated at the end
        b"\xc0\xaf",  # overlong
        b"\xed\xa0\x80",  # encoded surrogate
        b"\xf4\x90\x80\x80",  # beyond U+10FFFF
        b"*Heading\n" + b"a" * 70000 + b"\x80",  # far into the file
    ],
)
def test_non_utf8_deck(kv, tmp_path, data):
    with pytest.raises(RuntimeError) as e:
        deck(kv, tmp_path, data)
    assert e.value.args == ("io error: stream did not contain valid UTF-8",)


def test_utf8_edges_are_valid(kv, tmp_path):
    text = "*Heading\n\U0001F600 \uffff \U0010FFFF \u0000\n".encode()
    assert deck(kv, tmp_path, text)["title"] == "\U0001F600 \uffff \U0010FFFF \u0000"


def test_unreadable_deck(kv, tmp_path):
    if os.geteuid() == 0:
        pytest.skip("root reads every file")
    p = write(tmp_path / "m.inp", "*Node\n")
    os.chmod(p, 0)
    with pytest.raises(RuntimeError) as e:
        kv.inspect(p)
    assert e.value.args == ("io error: Permission denied (os error 13)",)


def test_fifo_without_writer_reads_as_empty_instead_of_blocking(kv, tmp_path):
    fifo = str(tmp_path / "pipe.inp")
    os.mkfifo(fifo)
    assert kv.inspect(fifo)["summary"]["data"]["node_count"] == 0
