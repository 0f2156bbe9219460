"""AEDT projects ("hfss-aedt"): the line filter, the block parser, sidecars, archives and views."""
import os
import textwrap
import zipfile

import pytest
from zipfixtures import Rec, crafted_zip

FULL_KEYS = ["project_name", "product", "version_hint", "designs", "variables", "setups", "sweeps", "ports",
             "boundaries", "materials", "mesh_operations", "icepak", "source_member", "sidecars", "truncated"]
COMPACT_KEYS = ["project_name", "product", "version_hint", "designs", "variables", "setups", "sweeps", "ports",
                "boundaries", "materials", "mesh_operations", "icepak", "source_member", "lock_file_present",
                "results_dir_present", "source_truncated"]
BUDGET = 2_097_152


def write(tmp_path, body, name="p.aedt"):
    path = tmp_path / name
    path.write_bytes(body if isinstance(body, bytes) else textwrap.dedent(body).encode())
    return path


def data(kv, path, **kw):
    return kv.inspect(str(path), **kw)["summary"]["data"]


def project(*lines):
    """A root block around the given lines."""
    return "\n".join(["$begin 'AnsoftProject'", *lines, "$end 'AnsoftProject'", ""])


def design(name, design_type=None, solution_type=None, is_solved=None):
    return {"name": name, "design_type": design_type, "solution_type": solution_type, "is_solved": is_solved}


# ---------------------------------------------------------------- relevance and assignment rules

def test_lines_are_trimmed_and_tested_exactly(kv, tmp_path):
    body = ("\ufeff$begin 'Ignored'\n"                     # a byte-order mark is not white space
            "$begin 'AnsoftProject'\r\n"
            "\t$begin\t'HFSSModel'\n"                       # tab after $begin: not a block line
            "  $begin 'HFSSModel'  \r\n"
            "  \u00a0\u3000Name:='A'  \r\n"                 # leading Unicode white space is trimmed
            "    SolutionType = 'Eigen'\n"                  # blank before "=": not relevant
            "$end 'HFSSModel'\n"
            "$beginX 'SolveSetups'\n"
            "$begin 'SolveSetups'\n$begin 'S\xe9tup'\n$end 'S\xe9tup'\n$end 'SolveSetups'\n"
            "$end 'AnsoftProject'\n")
    d = data(kv, write(tmp_path, body.encode()))
    assert d["designs"] == [design("A", "HFSS")]
    assert d["setups"] == ["S\xe9tup"]


def test_byte_order_mark_loses_the_first_block_line(kv, tmp_path):
    d = data(kv, write(tmp_path, ("\ufeff" + project("ProjectName='P'")).encode()))
    assert d["project_name"] is None


def test_invalid_bytes_become_replacement_characters(kv, tmp_path):
    body = project("$begin 'HFSSModel'", "Name='D\xff1'", "$end 'HFSSModel'").encode("latin-1")
    d = data(kv, write(tmp_path, body))
    assert d["designs"] == [design("D\ufffd1", "HFSS")]


@pytest.mark.parametrize("line, power", [
    ("'Total Power'='1W'", "1W"),
    ("'Total Power':='2W'", "2W"),
    ("Total Power='3W'", None),      # the unquoted key is not relevant, so the line is dropped
    ("'Total Power' ='4W'", None),
])
def test_quoted_keys_need_their_quotes(kv, tmp_path, line, power):
    body = project("$begin 'IcepakModel'", "Name='T1'", "$begin 'Boundaries'", "$begin 'Src'",
                   "BoundType='Block'", line, "$end 'Src'", "$end 'Boundaries'", "$end 'IcepakModel'")
    d = data(kv, write(tmp_path, body))
    [b] = d["icepak"]["thermal_boundaries"]
    assert b["total_power"] == power


# ---------------------------------------------------------------- budget

def test_budget_counts_decoded_trimmed_bytes(kv, tmp_path):
    head = "$begin 'AnsoftProject'"
    # One filler line holds an invalid byte: its U+FFFD counts 3 bytes, not 1.
    filler = ["  Name='\xff'\r"]
    used = len(head) + 1 + len("Name='\ufffd'".encode()) + 1
    remaining = 37
    while BUDGET - used - remaining > 1001:
        filler.append("Name='" + "f" * 993 + "'")
        used += 1001
    last = BUDGET - used - remaining
    filler.append("Name='" + "g" * (last - 8) + "'")
    used += last
    assert used == BUDGET - remaining
    tail = ["VariableProp('A')",          # 17 bytes + 1: 19 left
            "VariableProp('LongName')",   # 24 + 1 > 19: dropped
            "VariableProp('XY1')",        # 19 + 1 > 19: dropped
            "VariableProp('XY')",         # 18 + 1 = 19: fills the budget exactly
            "VariableProp('Z')"]          # nothing fits any more
    body = "\n".join([head, *filler, *tail, ""]).encode("latin-1")
    d = data(kv, write(tmp_path, body))
    assert d["variables"] == ["A", "XY"]
    assert d["truncated"] is True


def test_reading_goes_on_after_an_oversized_line(kv, tmp_path):
    big = "Name='" + "x" * (BUDGET + 10) + "'"
    body = project("$begin 'HFSSModel'", big, "Name='Small'", "$end 'HFSSModel'")
    d = data(kv, write(tmp_path, body))
    assert d["designs"] == [design("Small", "HFSS")]
    assert d["truncated"] is True


def test_long_irrelevant_lines_are_skipped(kv, tmp_path):
    blob = "QUJD" * 700_000  # 2.8 MB, longer than a read block
    body = "\n".join(["$begin 'AnsoftProject'", blob, "Product='HFSS'", "N" + blob, "ProjectName='P'" + blob,
                      "$end 'AnsoftProject'", ""])
    d = data(kv, write(tmp_path, body))
    assert (d["product"], d["truncated"]) == ("HFSS", True)  # the long ProjectName line is relevant


def test_file_without_line_feeds(kv, tmp_path):
    d = data(kv, write(tmp_path, b"\xff" + b"A" * 3_000_000))
    assert d["designs"] == [] and d["truncated"] is False
    d = data(kv, write(tmp_path, b"   ProjectName='P'   "))
    assert d["truncated"] is False


# ---------------------------------------------------------------- block parser

def test_text_without_root_block(kv, tmp_path):
    body = "ProjectName='P'\n$begin 'Other'\nProduct='X'\n$begin 'HFSSModel'\nName='D'\n$end 'HFSSModel'\n$end 'Other'\n"
    d = data(kv, write(tmp_path, body))
    assert list(d) == [k for k in FULL_KEYS if k != "icepak"]
    assert d == {"project_name": None, "product": None, "version_hint": None, "designs": [], "variables": [],
                 "setups": [], "sweeps": [], "ports": [], "boundaries": [], "materials": [], "mesh_operations": [],
                 "source_member": None, "sidecars": {"lock_file_present": False, "results_dir_present": False},
                 "truncated": False}


def test_project_values_and_root_blocks(kv, tmp_path):
    body = """\
        ProjectName='Before'
        $begin 'AnsoftProject'
          ProjectName='First'
          ProjectName='Second'
          $begin 'Inner'
            Product='Deep'
          $end 'Inner'
        $end 'AnsoftProject'
        Product='Between'
        $begin 'ProjectPreview'
          ProjectName='Third'
          Product='Preview'
        $end 'ProjectPreview'
        """
    d = data(kv, write(tmp_path, body))
    assert (d["project_name"], d["product"]) == ("First", "Preview")


@pytest.mark.parametrize("lines, hint", [
    (["Version(2024, 1)"], "2024.1"),
    (["Version(+07, 02)"], "7.2"),
    (["Version(2024,1,5)"], "2024.1"),
    (["Version( 3 ,\t4 )"], "3.4"),
    (["Version(4294967295, 0)"], "4294967295.0"),
    (["Version(2024)"], None),
    (["Version(-1, 2)"], None),
    (["Version(2024,)"], None),
    (["Version(4294967296, 1)"], None),
    (["Version(1x, 2)"], None),
    (["Version(2024)", "Version(5, 6)"], "5.6"),   # a later usable line in Desktop still counts
    (["Version(1, 2)", "Version(5, 6)"], "1.2"),
])
def test_version_hint(kv, tmp_path, lines, hint):
    body = project("Version(9, 9)", "$begin 'Desktop'", *lines, "$begin 'Inner'", "Version(8, 8)", "$end 'Inner'",
                   "$end 'Desktop'")
    assert data(kv, write(tmp_path, body))["version_hint"] == hint


@pytest.mark.parametrize("lines, designs", [
    (["$begin 'HFSSModel'", "Name='D1'", "SolutionType='DrivenModal'", "$end 'HFSSModel'"],
     [design("D1", "HFSS", "DrivenModal")]),
    (["$begin 'HFSSModel'", "$begin 'Nested'", "Name='N'", "$end 'Nested'", "$end 'HFSSModel'"], []),
    (["$begin 'HFSSModel'", "SolutionType='X'", "$end 'HFSSModel'"], []),
    (["$begin 'Other'", "$begin 'HFSSModel'", "Name='D1'", "$end 'HFSSModel'", "$end 'Other'"], []),
    (["$begin 'SubModel'", "Name='D1'", "$end 'SubModel'"], []),
    (["$begin 'UserDefinedModel'", "Name='D1'", "$end 'UserDefinedModel'"], []),
    (["$begin 'Model'", "Name='M'", "$end 'Model'"], [design("M", "Model")]),
    (["$begin 'Q3DModel'", "Name='B'", "$end 'Q3DModel'", "$begin 'HFSSModel'", "Name='A'", "$end 'HFSSModel'"],
     [design("A", "HFSS"), design("B", "Q3D")]),
    # An end line of another name pops the block but leaves the model open.
    (["$begin 'HFSSModel'", "Name='D1'", "$end 'Other'"], []),
])
def test_models(kv, tmp_path, lines, designs):
    assert data(kv, write(tmp_path, project(*lines)))["designs"] == designs


def test_model_under_project_preview_is_not_a_design(kv, tmp_path):
    body = "$begin 'ProjectPreview'\n$begin 'HFSSModel'\nName='D'\n$end 'HFSSModel'\n$end 'ProjectPreview'\n"
    assert data(kv, write(tmp_path, body))["designs"] == []


@pytest.mark.parametrize("info, expected", [
    (["DesignName='D1'", "Factory='HFSS'", "IsSolved=TRUE"], design("D1", "HFSS", "DrivenModal", True)),
    (["DesignName='D1'", "IsSolved='yes'"], design("D1", "HFSS", "DrivenModal", None)),
    (["DesignName='D1'", "IsSolved='yes'", "IsSolved=0"], design("D1", "HFSS", "DrivenModal", False)),
    (["DesignName='D1'", "IsSolved=1", "IsSolved=false"], design("D1", "HFSS", "DrivenModal", True)),
    (["DesignName='D1'", "Factory='HFSS 3D Layout'"], design("D1", "HFSS 3D Layout", "DrivenModal", None)),
    (["DesignName='D1'", "$begin 'Deeper'", "IsSolved=1", "Factory='X'", "$end 'Deeper'"],
     design("D1", "HFSS", "DrivenModal", None)),
])
def test_design_infos_merge_into_designs(kv, tmp_path, info, expected):
    body = project("$begin 'HFSSModel'", "Name='D1'", "SolutionType='DrivenModal'", "$end 'HFSSModel'",
                   "$begin 'ProjectPreview'", "$begin 'DesignInfo'", *info, "$end 'DesignInfo'",
                   "$end 'ProjectPreview'")
    assert data(kv, write(tmp_path, body))["designs"] == [expected]


def test_design_info_alone_makes_a_design(kv, tmp_path):
    body = project("$begin 'DesignInfo'", "DesignName='Solo'", "$end 'DesignInfo'",
                   "$begin 'DesignInfo'", "Factory='HFSS'", "$end 'DesignInfo'")
    assert data(kv, write(tmp_path, body))["designs"] == [design("Solo")]


def test_boundaries_and_ports(kv, tmp_path):
    body = project(
        "$begin 'HFSSModel'", "Name='D1'",
        "$begin 'Boundaries'",
        "$begin 'P1'", "BoundType='Wave Port'", "$end 'P1'",
        "$begin 'T1'", "BoundType='Lumped Terminal'", "$end 'T1'",
        "$begin 'Rad'", "BoundType='Radiation'", "$end 'Rad'",
        "$begin 'Plain'", "$end 'Plain'",
        "$begin 'Deep'", "$begin 'X'", "BoundType='Radiation'", "$end 'X'", "$end 'Deep'",
        "$begin 'Data'", "BoundType='Radiation'", "$end 'Data'",
        "$begin 'BoundariesDesc'", "BoundType='Radiation'", "$end 'BoundariesDesc'",
        "$end 'Boundaries'",
        "$begin 'ExcitationsData'", "$begin 'E1'", "BoundType='Floquet PORT'", "$end 'E1'", "$end 'ExcitationsData'",
        "$begin 'BoundariesData'", "$begin 'B1'", "BoundType='PerfectE'", "$end 'B1'",
        "$begin 'B1'", "BoundType='Other'", "$end 'B1'", "$end 'BoundariesData'",
        "$end 'HFSSModel'")
    d = data(kv, write(tmp_path, body))
    assert d["ports"] == ["E1", "P1", "T1"]
    assert d["boundaries"] == ["B1", "Rad"]
    assert "icepak" not in d


def test_named_block_lists(kv, tmp_path):
    body = project(
        "$begin 'SolveSetups'", "$begin 'Setup1'",
        "$begin 'Sweeps'", "$begin 'Sweep1'", "$end 'Sweep1'", "$begin 'Data'", "$end 'Data'", "$end 'Sweeps'",
        "$end 'Setup1'", "$begin 'Properties'", "$end 'Properties'", "$begin 'Setup1'", "$end 'Setup1'",
        "$end 'SolveSetups'",
        "$begin 'Sweeps'", "$begin 'Lonely'", "$end 'Lonely'", "$end 'Sweeps'",
        "$begin 'Definitions'", "$begin 'Materials'", "$begin 'copper'", "$end 'copper'", "$begin 'Air'",
        "$end 'Air'", "$end 'Materials'", "$end 'Definitions'",
        "$begin 'Materials'", "$begin 'nowhere'", "$end 'nowhere'", "$end 'Materials'",
        "$begin 'MeshOperations'", "$begin 'Length1'", "$end 'Length1'", "$begin 'NextUniqueID'",
        "$end 'NextUniqueID'", "$end 'MeshOperations'",
        "VariableProp('w', 'UD', '', '3mm')", "$begin 'Deep'", "PostProcessingVariableProp('Zeta')",
        "VariableProp('w')", "VariableProp(\"b\")", "$end 'Deep'", "VariableProp(, )")
    d = data(kv, write(tmp_path, body))
    assert d["setups"] == ["Setup1"]
    assert d["sweeps"] == ["Sweep1"]
    assert d["materials"] == ["Air", "copper"]
    assert d["mesh_operations"] == ["Length1"]
    assert d["variables"] == ["Zeta", "b", "w"]


THERMAL = [
    "$begin 'IcepakModel'", "Name='T1'", "SolutionTypeOption='SteadyState'", "SolutionType='Ignored'",
    "ProblemOption='TempAndFlow'",
    "$begin 'Settings'", "AmbientTemperature='20cel'", "AmbientPressure='0n_per_meter_sq'",
    "AmbientRadiationTemperature='21cel'", "'Default Fluid Material'='air'", "'Default Solid Material':='Al'",
    "$begin 'Deeper'", "'Default Surface Material'='Steel-oxidised-surface'", "$end 'Deeper'", "$end 'Settings'",
    "$begin 'Boundaries'", "$begin 'Src'", "BoundType='Block'", "'Thermal Condition'='Total Power'",
    "'Total Power'='5W'", "Temperature='30cel'", "$end 'Src'",
    "$begin 'Open'", "BoundType='Opening'", "$end 'Open'", "$end 'Boundaries'",
    "$end 'IcepakModel'",
    "$begin 'IcepakModel'", "Name='T1'", "ProblemOption='Second'", "$end 'IcepakModel'",
    "$begin 'IcepakMonitors'", "$begin 'Mon2'", "$end 'Mon2'", "$begin 'Mon1'", "$end 'Mon1'", "$end 'IcepakMonitors'",
    "$begin 'MeshRegions'", "$begin 'Region'", "$end 'Region'", "$begin 'MeshRegionsDesc'", "$end 'MeshRegionsDesc'",
    "$end 'MeshRegions'",
]


def test_thermal_section(kv, tmp_path):
    d = data(kv, write(tmp_path, project(*THERMAL)))
    assert list(d) == FULL_KEYS
    assert d["designs"] == [design("T1", "Icepak", "SteadyState")]
    assert d["boundaries"] == ["Open", "Src"]
    assert d["icepak"] == {
        "designs": [{"name": "T1", "solution_type": "SteadyState", "problem_option": "TempAndFlow",
                     "ambient_temperature": "20cel", "ambient_pressure": "0n_per_meter_sq",
                     "ambient_radiation_temperature": "21cel", "default_fluid_material": "air",
                     "default_solid_material": "Al", "default_surface_material": "Steel-oxidised-surface"}],
        "thermal_boundaries": [
            {"name": "Open", "boundary_type": "Opening", "thermal_condition": None, "total_power": None,
             "temperature": None},
            {"name": "Src", "boundary_type": "Block", "thermal_condition": "Total Power", "total_power": "5W",
             "temperature": "30cel"}],
        "monitors": ["Mon1", "Mon2"],
        "mesh_regions": ["Region"],
    }


def test_thermal_section_presence(kv, tmp_path):
    lists = ["$begin 'IcepakMonitors'", "$begin 'M'", "$end 'M'", "$end 'IcepakMonitors'",
             "$begin 'MeshRegions'", "$begin 'R'", "$end 'R'", "$end 'MeshRegions'"]
    # Monitors and mesh regions alone are reported nowhere.
    assert "icepak" not in data(kv, write(tmp_path, project(*lists)))
    # A design of type Icepak from a design info makes the section present, with no thermal design.
    info = ["$begin 'DesignInfo'", "DesignName='I'", "Factory='ICEPAK'", "$end 'DesignInfo'"]
    d = data(kv, write(tmp_path, project(*info, *lists)))
    assert d["icepak"] == {"designs": [], "thermal_boundaries": [], "monitors": ["M"], "mesh_regions": ["R"]}
    assert d["designs"] == [design("I", "ICEPAK")]


def test_leaving_the_root_discards_open_records(kv, tmp_path):
    body = ("$begin 'AnsoftProject'\n$begin 'HFSSModel'\nName='D'\n$begin 'Desktop'\n$end 'AnsoftProject'\n"
            "Version(1, 2)\n$end 'HFSSModel'\n$end 'AnsoftProject'\n")
    d = data(kv, write(tmp_path, body))
    assert d["designs"] == [] and d["version_hint"] is None


def test_mismatched_end_still_pops(kv, tmp_path):
    body = project("$begin 'A'", "$end 'B'", "ProjectName='P'")
    assert data(kv, write(tmp_path, body))["project_name"] == "P"


def test_records_close_by_depth_and_name(kv, tmp_path):
    # A misnamed end line pops B but leaves its record open; the later end line naming B at
    # B's depth closes B, passing over the newer open record C, which never closes.
    body = project("$begin 'Boundaries'",
                   "$begin 'B'", "BoundType='Radiation'", "$end 'Q'",
                   "$begin 'C'", "BoundType='Wave Port'", "$end 'B'",
                   "$end 'Boundaries'")
    d = data(kv, write(tmp_path, body))
    assert (d["boundaries"], d["ports"]) == (["B"], [])


def test_deep_nesting_and_runs_of_misnamed_ends(kv, tmp_path):
    # Tens of thousands of open blocks and records, as a hostile project can hold within the
    # budget, are read in one pass over the lines.
    n = 20_000
    body = project("$begin 'SolveSetups'", *["$begin 'Sweeps'"] * n, *["$end 'X'"] * (n + 1),
                   "$begin 'Boundaries'", *["$begin 'Boundaries'"] * n, "BoundType='Opening'",
                   *["$end 'X'"] * (n + 1),
                   *["$begin 'HFSSModel'", "Name='D'", "$end 'X'"] * n,
                   "ProjectName='P'")
    d = data(kv, write(tmp_path, body))
    assert (d["setups"], d["sweeps"], d["boundaries"]) == (["Sweeps"], ["Sweeps"], [])
    assert (d["project_name"], d["designs"], d["truncated"]) == ("P", [], False)


def test_many_records_left_open(kv, tmp_path):
    # End lines of other names leave models and boundaries open by the thousand; each later end
    # line closes the most recent open record of its depth and name among them. (The search for
    # it, and the merge of each new design, once walked every record: quadratic time.)
    n = 10_000
    body = project(
        *[f"$begin 'AModel'\nName='a{i:05}'\n$end 'X'" for i in range(n)],
        *["$begin 'BModel'\nName='b'\n$end 'X'"] * n,       # open above the AModels, never closed
        *["$begin 'Y'\n$end 'AModel'"] * n,                  # closes a09999 first, a00000 last
        "$begin 'Boundaries'",
        *[f"$begin 'p{i:05}'\nBoundType='Port'\n$end 'X'" for i in range(n)],
        *[f"$begin 'Y'\n$end 'p{i:05}'" for i in range(0, n, 2)],  # oldest first, every other one
        "$end 'Boundaries'")
    d = data(kv, write(tmp_path, body))
    assert d["truncated"] is False
    assert d["designs"] == [design(f"a{i:05}", "A") for i in range(n)]
    assert d["ports"] == [f"p{i:05}" for i in range(0, n, 2)]


# ---------------------------------------------------------------- sidecars

@pytest.mark.parametrize("make, lock, results", [
    (lambda p: None, False, False),
    (lambda p: (open(str(p) + ".lock", "w").close(), os.mkdir(str(p) + "results")), True, True),
    (lambda p: os.mkdir(str(p) + ".lock"), True, False),
    (lambda p: os.symlink(str(p) + ".nowhere", str(p) + ".lock"), False, False),
    (lambda p: open(str(p) + "results", "w").close(), False, False),
    (lambda p: (os.mkdir(str(p) + "_r"), os.symlink(str(p) + "_r", str(p) + "results")), False, True),
])
def test_sidecars(kv, tmp_path, make, lock, results):
    path = write(tmp_path, project())
    make(path)
    assert data(kv, path)["sidecars"] == {"lock_file_present": lock, "results_dir_present": results}
    compact = kv.inspect(str(path), summary=True)["summary"]["data"]
    assert (compact["lock_file_present"], compact["results_dir_present"]) == (lock, results)


# ---------------------------------------------------------------- errors

def test_unreadable_paths_are_io_errors(kv, tmp_path):
    with pytest.raises(RuntimeError, match=r"^io error: No such file or directory \(os error 2\)$"):
        kv.inspect(str(tmp_path / "missing.aedt"))
    (tmp_path / "dir.aedt").mkdir()
    with pytest.raises(RuntimeError, match=r"^io error: Is a directory \(os error 21\)$"):
        kv.inspect(str(tmp_path / "dir.aedt"))


# ---------------------------------------------------------------- summary view

def test_summary_view(kv, tmp_path):
    long_name = "\u00e9" * 200
    body = project(f"ProjectName='{long_name}'", *[f"VariableProp('v{i}')" for i in range(9)],
                   "$begin 'SolveSetups'", *[f"$begin 'S{i}'\n$end 'S{i}'" for i in range(8)], "$end 'SolveSetups'")
    path = write(tmp_path, body)
    out = kv.inspect(str(path), summary=True)
    c = out["summary"]["data"]
    assert out["summary"]["kind"] == "hfss-aedt"
    assert list(c) == COMPACT_KEYS
    assert c["project_name"] == "\u00e9" * 128 + "\u2026"
    assert c["variables"] == {"total": 9, "sample": [f"v{i}" for i in range(8)], "truncated": True}
    assert c["setups"] == {"total": 8, "sample": [f"S{i}" for i in range(8)], "truncated": False}
    assert c["icepak"] is None
    assert (c["source_member"], c["source_truncated"]) == (None, False)
    assert out["limitations"] == ["Shallow AEDT section inventory only; component payloads, solved fields, and "
                                  "electromagnetic or thermal-fluid model semantics are not evaluated."]


def test_summary_of_thermal_section(kv, tmp_path):
    models = []
    for i in range(10):
        models += ["$begin 'IcepakModel'", f"Name='Z{i}'", "$end 'IcepakModel'"]
    c = kv.inspect(str(write(tmp_path, project(*THERMAL, *models))), summary=True)["summary"]["data"]
    ice = c["icepak"]
    assert list(ice) == ["designs", "thermal_boundaries", "monitors", "mesh_regions"]
    assert (ice["designs"]["total"], len(ice["designs"]["sample"]), ice["designs"]["truncated"]) == (11, 8, True)
    assert [x["name"] for x in ice["designs"]["sample"]] == ["T1"] + [f"Z{i}" for i in range(7)]
    assert ice["thermal_boundaries"]["sample"][1] == {"name": "Src", "boundary_type": "Block",
                                                      "thermal_condition": "Total Power", "total_power": "5W",
                                                      "temperature": "30cel"}
    assert c["designs"]["sample"][1] == design("Z0", "Icepak")
    assert ice["monitors"] == {"total": 2, "sample": ["Mon1", "Mon2"], "truncated": False}


def test_scan_finds_projects(kv, tmp_path):
    write(tmp_path, project("ProjectName='A'"), "a.AEDT")
    write(tmp_path, project("ProjectName='B'"), "b.aedt.bak")
    out = kv.scan([str(tmp_path)], summary=True)
    assert [(r["file_name"], r["summary"]["data"]["project_name"]) for r in out] == [("a.AEDT", "A")]


# ---------------------------------------------------------------- archives

SAMPLE = project("ProjectName='Zipped'", "$begin 'HFSSModel'", "Name='D1'", "$end 'HFSSModel'")


def zipped(path, members, method=zipfile.ZIP_DEFLATED):
    with zipfile.ZipFile(path, "w", method) as z:
        for name, body in members:
            z.writestr(name, body)
    return path


def test_archive_reads_the_first_project_member(kv, tmp_path):
    path = zipped(tmp_path / "Proj.AEDTZ", [("a/old.aedtz", "ProjectName='No'"), ("b/Proj.AEDT", SAMPLE),
                                             ("c/second.aedt", project("ProjectName='Second'"))])
    d = data(kv, path)
    assert (d["project_name"], d["source_member"]) == ("Zipped", "b/Proj.AEDT")
    assert d["designs"] == [design("D1", "HFSS")]
    c = kv.inspect(str(path), summary=True)["summary"]["data"]
    assert c["source_member"] == "b/Proj.AEDT"


def test_archive_and_plain_text_agree(kv, tmp_path):
    # A project of several MB whose relevant lines straddle the decompressor's blocks.
    lines = ["$begin 'AnsoftProject'", "ProjectName='Big'"]
    for i in range(3000):
        lines += [f"$begin 'M{i % 7}Model'", f"  Name='D{i}'\u00a0 ", "x" * (i * 7 % 3000),
                  f"$begin 'Boundaries'", f"$begin 'P{i}'", "BoundType='Wave Port'", f"$end 'P{i}'",
                  "$end 'Boundaries'", f"$end 'M{i % 7}Model'"]
    lines.append("$end 'AnsoftProject'")
    body = "\r\n".join(lines)
    plain = data(kv, write(tmp_path, body))
    archived = data(kv, zipped(tmp_path / "big.aedtz", [("big.aedt", body)]))
    assert archived.pop("source_member") == "big.aedt"
    plain.pop("source_member")
    assert archived == plain
    assert len(plain["designs"]) == 3000 and plain["truncated"] is False


def test_archive_name_decides_the_container(kv, tmp_path):
    # A stored archive named otherwise is read as text: its member's lines are found in it.
    path = zipped(tmp_path / "p.aedtz.bak", [("p.aedt", "\n" + SAMPLE)], zipfile.ZIP_STORED)
    d = kv.inspect(str(path), format="hfss-aedt")["summary"]["data"]
    assert (d["project_name"], d["source_member"]) == ("Zipped", None)
    # A plain project named .aedtz fails as an archive.
    with pytest.raises(RuntimeError, match=r"^zip error: "):
        kv.inspect(str(write(tmp_path, SAMPLE, "plain.aedtz")))


@pytest.mark.parametrize("members", [[], [("Proj.aedtresults/x", "y")], [("p.aedt/", "")], [("aedt", "x")]])
def test_archive_without_project_member(kv, tmp_path, members):
    path = zipped(tmp_path / "p.aedtz", members)
    with pytest.raises(RuntimeError, match=r"^AEDTZ archive did not contain an \.aedt member$"):
        kv.inspect(str(path))


def test_archive_member_failures(kv, tmp_path):
    encrypted = Rec("secret.bin", b"\0" * 16, flags=1)
    project_rec = Rec("p.aedt", SAMPLE.encode())
    # An encrypted member before the project fails the file; one after it is never opened.
    with pytest.raises(RuntimeError, match=r"^zip error: "):
        kv.inspect(str(crafted_zip(tmp_path / "a.aedtz", [encrypted, project_rec])))
    d = data(kv, crafted_zip(tmp_path / "b.aedtz", [project_rec, encrypted]))
    assert d["project_name"] == "Zipped"
    # A checksum failure of the project's data is a read failure.
    with pytest.raises(RuntimeError, match=r"^io error: "):
        kv.inspect(str(crafted_zip(tmp_path / "c.aedtz", [Rec("p.aedt", SAMPLE.encode(), crc=1)])))
    with pytest.raises(RuntimeError, match=r"^io error: No such file or directory \(os error 2\)$"):
        kv.inspect(str(tmp_path / "missing.aedtz"))


def test_archive_sidecars(kv, tmp_path):
    path = zipped(tmp_path / "p.aedtz", [("p.aedt", SAMPLE)])
    open(str(path) + ".lock", "w").close()
    os.mkdir(str(path) + "results")
    assert data(kv, path)["sidecars"] == {"lock_file_present": True, "results_dir_present": True}
