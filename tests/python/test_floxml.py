"""FloXML documents: root checks, settings, entities, sources, grids, the solution domain, the
byte budget, and both views through inspect and scan."""
import pytest

BUDGET = 2_097_152  # the byte budget every inspection gets

FULL_KEYS = ["root", "name", "solution", "dimensionality", "transient", "radiation", "turbulence_type",
             "gravity_direction", "ambient_temperature", "datum_pressure", "outer_iterations", "grid",
             "attribute_type_counts", "attributes", "geometry_type_counts", "geometry", "sources",
             "solution_domain", "truncated"]


def write(tmp_path, content, name="model.floxml"):
    path = tmp_path / name
    path.write_bytes(content.encode() if isinstance(content, str) else content)
    return path


def inspect(kv, tmp_path, content, **kwargs):
    """The FloXML record of a document (the "data" of the full result)."""
    result = kv.inspect(str(write(tmp_path, content)), **kwargs)
    assert result["format"] == "flotherm-floxml"
    assert result["summary"]["kind"] == "flotherm-floxml"
    return result["summary"]["data"]


def case(body):
    return "<xml_case>" + body + "</xml_case>"


def error_of(kv, path):
    with pytest.raises(RuntimeError) as e:
        kv.inspect(str(path), format="flotherm-floxml")
    return str(e.value)


# -- root checks and errors ------------------------------------------------------------------------

@pytest.mark.parametrize(
    "content, message",
    [
        (b"", "FloTHERM FloXML file did not contain a root element"),
        (b'<?xml version="1.0"?>\n<!-- nothing else -->\n', "FloTHERM FloXML file did not contain a root element"),
        (b"<model/>", "expected FloTHERM FloXML root <xml_case> or <sm_xml_case>, got <model>"),
        (b"<XML_CASE></XML_CASE>", "expected FloTHERM FloXML root <xml_case> or <sm_xml_case>, got <XML_CASE>"),
        (b"<p:mo\xffdel/>", "expected FloTHERM FloXML root <xml_case> or <sm_xml_case>, got <mo\ufffddel>"),
        # The root is judged before the reader meets the broken end tag.
        (b"<project></xml_case>", "expected FloTHERM FloXML root <xml_case> or <sm_xml_case>, got <project>"),
    ],
)
def test_root_messages(kv, tmp_path, content, message):
    assert error_of(kv, write(tmp_path, content)) == message


@pytest.mark.parametrize(
    "content",
    [
        b"<xml_case><model></solve></xml_case>",  # mismatched end tag
        b"<xml_case></xml_case></xml_case>",  # end tag with nothing open
        b"<xml_case><name>a & b</name></xml_case>",  # "&" that begins no reference
        b"<xml_case><name",  # broken markup
        b"</xml_case>",
    ],
)
def test_malformed_xml_is_an_xml_error(kv, tmp_path, content):
    assert error_of(kv, write(tmp_path, content)).startswith("xml error: ")


def test_file_errors(kv, tmp_path):
    assert error_of(kv, tmp_path / "missing.floxml") == "io error: No such file or directory (os error 2)"
    # Opening a directory works; reading it fails inside the XML reader.
    folder = tmp_path / "folder.floxml"
    folder.mkdir()
    message = error_of(kv, folder)
    assert message.startswith("xml error: ") and "Is a directory" in message


@pytest.mark.parametrize(
    "content, root",
    [
        ("<f:xml_case xmlns:f='urn:x'><f:name>B</f:name></f:xml_case>", "xml_case"),
        ("<sm_xml_case/>", "sm_xml_case"),
        ("\ufeff<xml_case/>", "xml_case"),
    ],
)
def test_accepted_roots(kv, tmp_path, content, root):
    data = inspect(kv, tmp_path, content)
    assert data["root"] == root
    assert list(data) == FULL_KEYS


def test_only_the_first_element_is_tested(kv, tmp_path):
    # A second top-level element is taken as it comes; its "name" child sits at depth 2.
    data = inspect(kv, tmp_path, "Stray<xml_case></xml_case>text<other><name>Later</name></other>")
    assert data["root"] == "xml_case"
    assert data["name"] == "Later"


def test_empty_document_record(kv, tmp_path):
    assert inspect(kv, tmp_path, "<xml_case/>") == {
        "root": "xml_case", "name": None, "solution": None, "dimensionality": None, "transient": None,
        "radiation": None, "turbulence_type": None, "gravity_direction": None, "ambient_temperature": None,
        "datum_pressure": None, "outer_iterations": None, "grid": [], "attribute_type_counts": [],
        "attributes": [], "geometry_type_counts": [], "geometry": [], "sources": [], "solution_domain": None,
        "truncated": False,
    }


# -- model name and settings -----------------------------------------------------------------------

def test_every_setting_path(kv, tmp_path):
    data = inspect(kv, tmp_path, case(
        "<name>Board</name>"
        "<model>"
        "<modeling><solution>flow_heat</solution><dimensionality>3d</dimensionality>"
        "<transient>true</transient><radiation>on</radiation></modeling>"
        "<turbulence><type>turbulent</type><turbulence_type>auto_algebraic</turbulence_type></turbulence>"
        "<gravity><normal_direction>neg_y</normal_direction></gravity>"
        "<global><ambient_temperature>300 K</ambient_temperature><datum_pressure>101325</datum_pressure></global>"
        "</model>"
        "<solve><overall_control><outer_iterations>500</outer_iterations></overall_control></solve>"))
    assert {k: data[k] for k in FULL_KEYS[1:11]} == {
        "name": "Board", "solution": "flow_heat", "dimensionality": "3d", "transient": True, "radiation": "on",
        "turbulence_type": "auto_algebraic", "gravity_direction": "neg_y", "ambient_temperature": "300 K",
        "datum_pressure": "101325", "outer_iterations": "500",
    }


@pytest.mark.parametrize(
    "body, field, value",
    [
        # Setting paths match the last three open elements at any depth.
        ("<a><b><model><modeling><solution>deep</solution></modeling></model></b></a>", "solution", "deep"),
        ("<model><modeling><x><solution>no</solution></x></modeling></model>", "solution", None),
        ("<modeling><solution>no</solution></modeling>", "solution", None),
        ("<solve><overall_control><outer_iterations>1</outer_iterations></overall_control>"
         "<solve><overall_control><outer_iterations>2</outer_iterations></overall_control></solve></solve>",
         "outer_iterations", "2"),
        # The model name is a "name" directly inside the root; deeper ones belong to no one.
        ("<name>Board</name>", "name", "Board"),
        ("<x><name>Deep</name></x>", "name", None),
        ("<name>First</name><name>Second</name>", "name", "Second"),
        # Texts are trimmed of Unicode white space; ill-formed bytes become U+FFFD.
        ("<name>\u2003 Board\u00a0\n</name>", "name", "Board"),
        ("<name>\u00a0</name>", "name", None),
        # References are not expanded: they split a text, and the last piece wins.
        ("<model><modeling><solution>a &amp; b</solution></modeling></model>", "solution", "b"),
        ("<name>A&#66;</name>", "name", "A"),
        # Attributes of elements are never read.
        ("<name value='x'>Board</name>", "name", "Board"),
    ],
)
def test_setting_and_name_texts(kv, tmp_path, body, field, value):
    assert inspect(kv, tmp_path, case(body))[field] == value


def test_ill_formed_text_is_replaced(kv, tmp_path):
    assert inspect(kv, tmp_path, b"<xml_case><name>B\xffoard</name></xml_case>")["name"] == "B\ufffdoard"


@pytest.mark.parametrize(
    "words, expected",
    [
        (["Yes"], True), (["1"], True), (["ON"], True), (["true"], True),
        (["No"], False), (["0"], False), (["off"], False), (["FALSE"], False),
        (["maybe"], None), (["y"], None), (["tru e"], None),
        (["true", "maybe"], None),  # a later word that is no flag clears it
        (["maybe", "no"], False),
    ],
)
def test_transient_flag(kv, tmp_path, words, expected):
    body = "".join(f"<model><modeling><transient>{w}</transient></modeling></model>" for w in words)
    assert inspect(kv, tmp_path, case(body))["transient"] is expected


# -- attribute and geometry entities -----------------------------------------------------------------

def test_source_with_powers(kv, tmp_path):
    data = inspect(kv, tmp_path, case(
        "<attributes><source_att><name>S1</name><power>5</power><power>7</power></source_att></attributes>"))
    assert data["sources"] == [{"name": "S1", "powers": ["5", "7"]}]
    assert data["attributes"] == [{"kind": "source_att", "name": "S1"}]
    assert data["attribute_type_counts"] == [{"name": "source_att", "count": 1}]
    assert data["geometry"] == [] and data["geometry_type_counts"] == []


def test_geometry_tree(kv, tmp_path):
    data = inspect(kv, tmp_path, case(
        "<geometry><box><name>B</name></box>"
        "<holder><name>A</name><geometry><box><name>C</name></box></geometry></holder></geometry>"))
    assert data["geometry"] == [{"kind": "box", "name": "B"}, {"kind": "box", "name": "C"},
                                {"kind": "holder", "name": "A"}]
    assert data["geometry_type_counts"] == [{"name": "box", "count": 2}, {"name": "holder", "count": 1}]


def test_which_elements_are_entities(kv, tmp_path):
    data = inspect(kv, tmp_path, case(
        # Attribute elements end in "_att" anywhere below "attributes", "_att" itself included;
        # other elements there are not counted.
        "<attributes><materials><metal_att><name>Cu</name></metal_att><table><name>T</name></table></materials>"
        "<_att><name>bare</name></_att><fluid_att/><fluid_att><x><name>too deep</name></x></fluid_att></attributes>"
        # Outside "attributes" an "_att" element is nothing, unless its parent is "geometry".
        "<loose_att><name>L</name></loose_att>"
        "<geometry><part_att><name>G</name></part_att><cuboid/><cuboid><pos><name>no</name></pos></cuboid></geometry>"))
    assert data["attribute_type_counts"] == [{"name": "_att", "count": 1}, {"name": "fluid_att", "count": 2},
                                             {"name": "metal_att", "count": 1}]
    assert data["attributes"] == [{"kind": "_att", "name": "bare"}, {"kind": "metal_att", "name": "Cu"}]
    assert data["geometry_type_counts"] == [{"name": "cuboid", "count": 2}, {"name": "part_att", "count": 1}]
    assert data["geometry"] == [{"kind": "part_att", "name": "G"}]
    assert data["name"] is None


def test_entities_sort_by_kind_then_name_and_keep_duplicates(kv, tmp_path):
    # Byte order: upper case before lower case, and non-ASCII after both.
    parts = ["<b><name>z</name></b>", "<a><name>y</name></a>", "<b><name>x</name></b>", "<b><name>x</name></b>",
             "<a><name>Y</name></a>", "<b><name>first</name><name>last</name></b>", "<é><name>1</name></é>",
             "<b><name>é</name></b>"]
    data = inspect(kv, tmp_path, case("<geometry>" + "".join(parts) + "</geometry>"))
    assert [(e["kind"], e["name"]) for e in data["geometry"]] == [
        ("a", "Y"), ("a", "y"), ("b", "last"), ("b", "x"), ("b", "x"), ("b", "z"), ("b", "é"), ("é", "1")]
    assert [c["name"] for c in data["geometry_type_counts"]] == ["a", "b", "é"]


def test_name_goes_to_the_innermost_entity_that_is_its_parent(kv, tmp_path):
    # "attributes" below "geometry" is itself a geometry element; the attribute inside it is the
    # most recently opened entity, so its "name" child names it, not the geometry element.
    data = inspect(kv, tmp_path, case(
        "<geometry><attributes><name>geo</name><x_att><name>att</name></x_att></attributes></geometry>"))
    assert data["attributes"] == [{"kind": "x_att", "name": "att"}]
    assert data["geometry"] == [{"kind": "attributes", "name": "geo"}]


def test_prefixed_names_compare_by_local_name(kv, tmp_path):
    data = inspect(kv, tmp_path, "<f:xml_case xmlns:f='urn:x'><f:attributes><g:source_att><f:name>S</f:name>"
                                 "<power>1</power></g:source_att></f:attributes></f:xml_case>")
    assert data["sources"] == [{"name": "S", "powers": ["1"]}]


def test_entities_still_open_at_the_end_are_counted_not_listed(kv, tmp_path):
    data = inspect(kv, tmp_path, "<xml_case><attributes><source_att><name>S</name><power>1</power>")
    assert data["attribute_type_counts"] == [{"name": "source_att", "count": 1}]
    assert data["attributes"] == [] and data["sources"] == []


# -- sources and powers ----------------------------------------------------------------------------

def test_powers(kv, tmp_path):
    data = inspect(kv, tmp_path, case(
        "<attributes>"
        # A reference splits a power text in two; a power deeper in the source still counts.
        "<source_att><name>S2</name><power>a &amp; b</power><options><power>9</power></options>"
        "<x><name>not the name</name></x></source_att>"
        # The innermost open source takes the power.
        "<source_att><name>Outer</name><power>1</power><source_att><name>Inner</name><power>2</power></source_att>"
        "<power>3</power></source_att>"
        # Sources of the same name both stay, in document order; unnamed ones vanish with their powers.
        "<source_att><name>S2</name></source_att><source_att><power>lost</power></source_att>"
        "</attributes>"
        "<power>outside</power><thermal_att><power>not a source</power></thermal_att>"))
    assert data["sources"] == [
        {"name": "Inner", "powers": ["2"]},
        {"name": "Outer", "powers": ["1", "3"]},
        {"name": "S2", "powers": ["a", "b", "9"]},
        {"name": "S2", "powers": []},
    ]
    assert data["attribute_type_counts"] == [{"name": "source_att", "count": 5}]
    assert [e["name"] for e in data["attributes"]] == ["Inner", "Outer", "S2", "S2"]


def test_powers_of_a_geometry_source_are_not_recorded(kv, tmp_path):
    data = inspect(kv, tmp_path, case("<geometry><source_att><name>G</name><power>1</power></source_att></geometry>"))
    assert data["sources"] == []
    assert data["geometry"] == [{"kind": "source_att", "name": "G"}]


def test_power_skips_many_entities_nested_in_its_source(kv, tmp_path):
    # Powers go to the innermost open source past any number of other open entities; finding
    # it once took a walk over them for every power, quadratic time in a document this shape.
    n = 20_000
    data = inspect(kv, tmp_path, case(
        "<attributes><source_att><name>Outer</name>" + "<a_att>" * n +
        "<source_att><name>Inner</name>" + "<b_att>" * n + "<power>i</power>" * n + "</b_att>" * n +
        "</source_att><power>o</power>" + "</a_att>" * n + "<power>p</power></source_att></attributes>"))
    assert data["sources"] == [{"name": "Inner", "powers": ["i"] * n}, {"name": "Outer", "powers": ["o", "p"]}]
    assert data["attribute_type_counts"] == [{"name": "a_att", "count": n}, {"name": "b_att", "count": n},
                                             {"name": "source_att", "count": 2}]


# -- grids -----------------------------------------------------------------------------------------

def test_grid_axes(kv, tmp_path):
    data = inspect(kv, tmp_path, case(
        "<grid><z_grid><grid_type>max_size</grid_type></z_grid>"
        "<x_grid><min_size>1</min_size><max_size>9</max_size></x_grid>"
        "<x_grid><min_size>2</min_size><sub><grid_type>deep</grid_type></sub></x_grid>"
        "<y_grid><other>1</other></y_grid>"  # no grid field: no record
        "<x_grid><y_grid><max_size>inner</max_size></y_grid></x_grid>"  # the innermost axis wins
        "</grid><min_size>no axis</min_size>"))
    assert data["grid"] == [
        {"axis": "x_grid", "grid_type": "deep", "min_size": "2", "max_size": "9"},
        {"axis": "y_grid", "grid_type": None, "min_size": None, "max_size": "inner"},
        {"axis": "z_grid", "grid_type": "max_size", "min_size": None, "max_size": None},
    ]


# -- solution domain -------------------------------------------------------------------------------

def test_solution_domain(kv, tmp_path):
    data = inspect(kv, tmp_path, case(
        "<solution_domain><fluid>Air</fluid><x_low_ambient>300</x_low_ambient><_boundary>open</_boundary>"
        "<faces><x_low_boundary>wall</x_low_boundary></faces><x_low_ambient>310</x_low_ambient>"
        "<_ambient>bare</_ambient><position><x>1</x></position></solution_domain>"
        "<x_high_ambient>outside</x_high_ambient><fluid>Water</fluid>"))
    assert data["solution_domain"] == {"fluid": "Air", "boundaries": [
        {"face": "", "kind": "boundary", "value": "open"},
        {"face": "", "kind": "ambient", "value": "bare"},
        {"face": "x_low", "kind": "ambient", "value": "300"},
        {"face": "x_low", "kind": "boundary", "value": "wall"},
        {"face": "x_low", "kind": "ambient", "value": "310"},
    ]}


def test_a_later_solution_domain_replaces_the_earlier(kv, tmp_path):
    data = inspect(kv, tmp_path, case(
        "<solution_domain><fluid>Air</fluid><x_low_ambient>300</x_low_ambient></solution_domain>"
        "<solution_domain><y_high_boundary>open</y_high_boundary></solution_domain>"))
    assert data["solution_domain"] == {"fluid": None,
                                       "boundaries": [{"face": "y_high", "kind": "boundary", "value": "open"}]}
    assert inspect(kv, tmp_path, case("<solution_domain/>"))["solution_domain"] == {"fluid": None, "boundaries": []}


# -- byte budget and CDATA -------------------------------------------------------------------------

def test_text_larger_than_the_budget_is_dropped(kv, tmp_path):
    data = inspect(kv, tmp_path, case("<name>" + "n" * (BUDGET + 1) + "</name>"
                                      "<model><modeling><solution>fits</solution></modeling></model>"))
    assert data["name"] is None
    assert data["solution"] == "fits"
    assert data["truncated"] is True


def test_text_of_exactly_the_remaining_budget_is_recorded(kv, tmp_path):
    body = ("<geometry><box><name>" + "b" * (BUDGET - 3) + "</name></box></geometry>"
            "<name>abc</name><name>x</name>")
    data = inspect(kv, tmp_path, case(body))
    assert data["name"] == "abc"  # 3 bytes fill the budget; "x" does not fit
    assert len(data["geometry"][0]["name"]) == BUDGET - 3
    assert data["truncated"] is True


def test_budget_counts_text_after_decoding_and_trimming(kv, tmp_path):
    # White space around a text is not charged; a replaced byte costs the 3 bytes of U+FFFD.
    fits = b"<xml_case><name>\xc2\xa0 " + b"a" * BUDGET + b" \n</name></xml_case>"
    assert inspect(kv, tmp_path, fits)["truncated"] is False
    over = b"<xml_case><name>" + b"a" * (BUDGET - 2) + b"\xff</name></xml_case>"
    data = inspect(kv, tmp_path, over)
    assert data["name"] is None and data["truncated"] is True


def test_texts_nobody_records_cost_nothing(kv, tmp_path):
    data = inspect(kv, tmp_path, case("<notes>" + "z" * (BUDGET + 10) + "</notes><name>Board</name>"))
    assert data["name"] == "Board"
    assert data["truncated"] is False


def test_cdata_is_never_recorded(kv, tmp_path):
    data = inspect(kv, tmp_path, case(
        "<name><![CDATA[Hidden]]></name>"
        "<model><modeling><solution>a<![CDATA[x]]>b</solution></modeling></model>"
        "<attributes><source_att><name><![CDATA[S]]></name><power><![CDATA[1]]></power></source_att></attributes>"))
    assert data["name"] is None
    assert data["solution"] == "b"
    assert data["sources"] == [] and data["attribute_type_counts"] == [{"name": "source_att", "count": 1}]


# -- through inspect and scan, full and summary ----------------------------------------------------

SAMPLE = case(
    "<name>Board</name>"
    "<model><modeling><transient>no</transient></modeling></model>"
    "<grid><x_grid><min_size>1</min_size></x_grid></grid>"
    "<attributes>" + "".join(f"<source_att><name>S{i}</name>" + "".join(f"<power>{p}</power>" for p in range(9))
                             + "</source_att>" for i in range(9)) + "</attributes>"
    "<geometry><cuboid><name>" + "\u00e9" * 200 + "</name></cuboid></geometry>")


def test_scan_finds_floxml_and_floxml_xml_files(kv, tmp_path):
    write(tmp_path, SAMPLE, "a.floxml")
    write(tmp_path, SAMPLE, "b.xml")
    write(tmp_path, "<project/>", "c.xml")  # not FloXML: skipped
    results = kv.scan([str(tmp_path)])
    assert sorted(r["file_name"] for r in results) == ["a.floxml", "b.xml"]
    assert all(r["format"] == "flotherm-floxml" for r in results)
    assert results[0]["summary"] == results[1]["summary"]
    assert results[0]["summary"]["data"]["name"] == "Board"


def test_summary_view(kv, tmp_path):
    path = write(tmp_path, SAMPLE, "model.xml")
    summary = kv.inspect(str(path), summary=True)
    assert summary["format"] == "flotherm-floxml"
    assert summary["limitations"] == [
        "Shallow FloXML structure only; references, geometry validity, mesh generation, result fields, and "
        "solver semantics are not evaluated.",
        "Proprietary FloTHERM PDML project payloads are not decoded."]
    data = summary["summary"]["data"]
    assert list(data) == FULL_KEYS[:-1] + ["source_truncated"]
    assert data["root"] == "xml_case" and data["name"] == "Board" and data["transient"] is False
    assert data["solution"] is None and data["solution_domain"] is None and data["source_truncated"] is False
    assert data["grid"] == {"total": 1, "truncated": False, "sample": [
        {"axis": "x_grid", "grid_type": None, "min_size": "1", "max_size": None}]}
    assert data["attribute_type_counts"] == {"total": 1, "sample": [{"name": "source_att", "count": 9}],
                                             "truncated": False}
    sources = data["sources"]
    assert sources["total"] == 9 and sources["truncated"] is True and len(sources["sample"]) == 8
    assert sources["sample"][0] == {"name": "S0", "powers": {
        "total": 9, "sample": [str(p) for p in range(8)], "truncated": True}}
    assert data["attributes"]["total"] == 9 and data["attributes"]["sample"][7] == {"kind": "source_att",
                                                                                    "name": "S7"}
    # 200 two-byte characters are clamped at 256 bytes and marked.
    assert data["geometry"]["sample"] == [{"kind": "cuboid", "name": "\u00e9" * 128 + "\u2026"}]
    assert data["geometry_type_counts"]["sample"] == [{"name": "cuboid", "count": 1}]
    # The scan gives the same summary.
    assert kv.scan([str(path)], summary=True) == [summary]


def test_summary_view_of_domain_and_truncation(kv, tmp_path):
    faces = "".join(f"<f{i}_ambient>{i}</f{i}_ambient>" for i in range(9))
    path = write(tmp_path, case("<solution_domain><fluid>" + "a" * 300 + "</fluid>" + faces + "</solution_domain>"
                                "<name>" + "n" * (BUDGET + 1) + "</name>"))
    data = kv.inspect(str(path), summary=True)["summary"]["data"]
    assert data["source_truncated"] is True
    domain = data["solution_domain"]
    assert list(domain) == ["fluid", "boundaries"]
    assert domain["fluid"] == "a" * 256 + "\u2026"
    assert domain["boundaries"]["total"] == 9 and domain["boundaries"]["truncated"] is True
    assert domain["boundaries"]["sample"][0] == {"face": "f0", "kind": "ambient", "value": "0"}


# -- relevant texts longer than the reader holds ---------------------------------------------------

# White space as the trimming of recorded texts has it (Python's str.isspace also counts \x1c-\x1f).
UNICODE_SPACE = ("\t\n\x0b\x0c\r \x85\xa0\u1680" + "".join(map(chr, range(0x2000, 0x200B)))
                 + "\u2028\u2029\u202f\u205f\u3000")
MIB = 1 << 20


LONG_TEXTS = {  # each far longer than the reader holds for the budget
    "form feeds, then ideographic spaces around a name":
        lambda: "\x0c".encode() * (3 * MIB) + b"Board" + "\u3000".encode() * MIB,
    "the whole budget inside mixed white space":
        lambda: "\u2000\xa0\u205f\u1680\x85".encode() * MIB + b"a" * BUDGET + "\u2029 \u202f".encode() * MIB,
    "one byte over the budget": lambda: "\u3000".encode() * MIB + b"a" * (BUDGET + 1) + b" " * MIB,
    "over the budget once U+FFFD replaces a byte":
        lambda: "\u3000".encode() * MIB + b"a" * (BUDGET - 1) + b"\xff" + b" " * MIB,
    "white space inside counts": lambda: b"a" + b" " * (3 * MIB) + b"b",
    "a cut character before the trailing space": lambda: "\xa0".encode() * MIB + b"end\xe2\x80" + b" " * (3 * MIB),
    "\\x1c is no white space": lambda: b"\x1c" + "\u3000".encode() * MIB + b"x",
}


@pytest.mark.parametrize("shift", [0, 1, 2])  # moves the cuts between pieces within characters
@pytest.mark.parametrize("name", list(LONG_TEXTS))
def test_long_relevant_texts_are_trimmed_and_charged_as_whole_ones(kv, tmp_path, shift, name):
    # Such texts reach the reader's state in pieces; what is recorded must be what the whole
    # text would give.
    raw = b"\x0c" * shift + LONG_TEXTS[name]()
    data = inspect(kv, tmp_path, b"<xml_case><name>" + raw + b"</name></xml_case>")
    text = raw.decode("utf-8", "replace").strip(UNICODE_SPACE)
    if len(text.encode()) <= BUDGET:
        assert data["name"] == text
        assert data["truncated"] is False
    else:
        assert data["name"] is None
        assert data["truncated"] is True


def test_long_texts_and_markup_nobody_records_are_skipped(kv, tmp_path):
    big = 3 * MIB
    body = ("<notes>" + "z" * big + "<!--" + "-" * big + "--><![CDATA[" + "c" * big + "]]><?pi " + "p" * big + "?>"
            + "&" + "r" * big + ";</notes><name><!-- " + "x" * big + " -->Board</name>")
    data = inspect(kv, tmp_path, case(body))
    assert data["name"] == "Board"
    assert data["truncated"] is False
