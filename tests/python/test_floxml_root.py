"""A ".xml" file counts as FloXML only when its first element is xml_case or sm_xml_case."""
import pytest

UNSUPPORTED = "unsupported file format for "


def detected(kv, path):
    """Whether automatic detection routed the file to the FloXML reader.

    Undetected files fail with the unsupported-format message; a detected file reaches the
    reader, which either returns a record or fails with a message of its own.
    """
    try:
        result = kv.inspect(str(path))
    except RuntimeError as e:
        return not str(e).startswith(UNSUPPORTED)
    return result["format"] == "flotherm-floxml"


@pytest.mark.parametrize(
    "content, expected",
    [
        # Declaration, comments, DOCTYPE, processing instructions and white space come first.
        (b'<?xml version="1.0" encoding="UTF-8"?>\n<!-- made by hand -->\n'
         b'<!DOCTYPE xml_case [ <!ENTITY e "x"> ]>\n<?pi data?>\n  <xml_case><name>B</name></xml_case>', True),
        (b"<sm_xml_case></sm_xml_case>", True),
        (b"<xml_case/>", True),
        (b'<ns:xml_case xmlns:ns="urn:x"/>', True),
        (b"\xef\xbb\xbf<xml_case/>", True),
        # Only the first element is read, so damage after it does not matter here.
        (b"<xml_case><model></solve>", True),
        (b"<XML_CASE/>", False),
        (b"<xml_case_v2/>", False),
        (b"<project><xml_case/></project>", False),
        (b"", False),
        (b"<!-- only a comment -->", False),
        (b"</xml_case>", False),
        (b"&bad <xml_case/>", False),
        (b'<?xml version="1.0"', False),
        (b"<!-- never closed <xml_case/>", False),
    ],
)
def test_first_element_decides(kv, tmp_path, content, expected):
    path = tmp_path / "model.xml"
    path.write_bytes(content)
    assert detected(kv, path) is expected


def test_detected_file_goes_to_the_floxml_reader(kv, tmp_path):
    path = tmp_path / "case.XML"
    path.write_bytes(b"<xml_case><name>Board</name></xml_case>")
    try:
        result = kv.inspect(str(path))
    except RuntimeError as e:
        assert not str(e).startswith(UNSUPPORTED)
    else:
        assert result["format"] == "flotherm-floxml"
        assert result["summary"]["kind"] == "flotherm-floxml"


@pytest.mark.parametrize("kind", ["missing", "directory"])
def test_paths_that_cannot_be_read_are_not_floxml(kv, tmp_path, kind):
    path = tmp_path / "gone.xml"
    if kind == "directory":
        path.mkdir()
    with pytest.raises(RuntimeError, match="^" + UNSUPPORTED):
        kv.inspect(str(path))


def test_scan_skips_xml_files_without_a_floxml_root(kv, tmp_path):
    (tmp_path / "pom.xml").write_bytes(b"<project><modelVersion>4</modelVersion></project>")
    (tmp_path / "broken.xml").write_bytes(b"<a></b>")
    (tmp_path / "empty.xml").write_bytes(b"")
    (tmp_path / "lone.xml").write_bytes(b"& <xml_case/>")
    assert kv.scan([str(tmp_path)]) == []


LONG_STARTS = {
    "a log without markup": (lambda: b"log line without markup\n" * 200_000, False),
    "text before the first element is skipped": (lambda: b"x" * 5_000_000 + b"<xml_case/>", True),
    "a long comment first": (lambda: b"<!--" + b"-" * 5_000_000 + b"--><xml_case/>", True),
    "a lone '&' after a long text": (lambda: b"x" * 5_000_000 + b" & <xml_case/>", False),
}


@pytest.mark.parametrize("name", list(LONG_STARTS))
def test_long_content_before_the_first_element(kv, tmp_path, name):
    make, expected = LONG_STARTS[name]
    path = tmp_path / "big.xml"
    path.write_bytes(make())
    assert detected(kv, path) is expected
