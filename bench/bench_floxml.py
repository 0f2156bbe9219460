"""FloXML document: inspection throughput and peak memory on a generated assembly.

The document has the shape of a large exported model: model and solver settings, grid
settings for the three axes, an attributes section with materials, sources (with powers) and
transient profiles of a few hundred points each, and a geometry tree of assemblies holding
cuboids, prisms and sources, every one with a name, position, size and orientation, ending
with the solution domain.

A second document holds one text of the same size inside an element nobody records: the
reader scans it in its fixed buffer, so peak memory stays that of a small document.

usage: bench_floxml.py [MB]   (default 200)
"""
import json
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import common  # noqa: E402

HEAD = """<?xml version="1.0" encoding="UTF-8"?>
<xml_case>
  <name>Server Chassis</name>
  <model>
    <modeling>
      <solution>flow_heat</solution>
      <radiation>off</radiation>
      <dimensionality>3d</dimensionality>
      <transient>false</transient>
      <store_mass_flux>false</store_mass_flux>
    </modeling>
    <turbulence>
      <type>turbulent</type>
      <turbulence_type>auto_algebraic</turbulence_type>
    </turbulence>
    <gravity>
      <type>normal</type>
      <normal_direction>neg_y</normal_direction>
      <value_type>automatic</value_type>
    </gravity>
    <global>
      <datum_pressure>101325</datum_pressure>
      <radiant_temperature>300</radiant_temperature>
      <ambient_temperature>300</ambient_temperature>
      <concentration_1>0</concentration_1>
    </global>
  </model>
  <solve>
    <overall_control>
      <outer_iterations>500</outer_iterations>
      <fan_relaxation>1</fan_relaxation>
      <estimated_free_convection_velocity>0.2</estimated_free_convection_velocity>
      <solver_option>multi_grid</solver_option>
    </overall_control>
  </solve>
  <grid>
    <system_grid>
      <smoothing>true</smoothing>
      <x_grid><min_size>0.0001</min_size><grid_type>max_size</grid_type><max_size>0.002</max_size><smoothing_value>12</smoothing_value></x_grid>
      <y_grid><min_size>0.0001</min_size><grid_type>max_size</grid_type><max_size>0.002</max_size><smoothing_value>12</smoothing_value></y_grid>
      <z_grid><min_size>0.0001</min_size><grid_type>max_size</grid_type><max_size>0.002</max_size><smoothing_value>12</smoothing_value></z_grid>
    </system_grid>
  </grid>
"""

TAIL = """  <solution_domain>
    <position><x>-0.1</x><y>-0.1</y><z>-0.1</z></position>
    <size><x>1.2</x><y>0.4</y><z>0.9</z></size>
    <x_low_ambient>Ambient</x_low_ambient><x_high_ambient>Ambient</x_high_ambient>
    <y_low_ambient>Ambient</y_low_ambient><y_high_ambient>Ambient</y_high_ambient>
    <z_low_boundary>Opening</z_low_boundary><z_high_boundary>Opening</z_high_boundary>
    <fluid>Air</fluid>
  </solution_domain>
</xml_case>
"""


def vec(tag, x, y, z):
    return f"<{tag}><x>{x:.6f}</x><y>{y:.6f}</y><z>{z:.6f}</z></{tag}>"


def part(kind, i, extra=""):
    return (f"<{kind}><name>{kind.capitalize()} {i}</name><active>true</active><hidden>false</hidden>"
            f"{vec('position', i * 1e-4, i * 2e-4, i * 3e-4)}{vec('size', 0.01, 0.002, 0.015)}"
            "<orientation><local_x><i>1</i><j>0</j><k>0</k></local_x>"
            "<local_y><i>0</i><j>1</j><k>0</k></local_y><local_z><i>0</i><j>0</j><k>1</k></local_z></orientation>"
            "<material>Copper</material><surface>Black Anodized</surface>"
            "<localized_grid>true</localized_grid><grid_constraint>"
            "<x_grid_constraint><min_size>0.00005</min_size><cells>4</cells><inflation>true</inflation></x_grid_constraint>"
            "<y_grid_constraint><min_size>0.00005</min_size><cells>4</cells><inflation>true</inflation></y_grid_constraint>"
            "<z_grid_constraint><min_size>0.00005</min_size><cells>4</cells><inflation>true</inflation></z_grid_constraint>"
            f"</grid_constraint><collapse>false</collapse>{extra}</{kind}>\n")


def write_attributes(f, n_profiles, points):
    """Writes the attributes section piece by piece and returns its size."""
    size = 0

    def put(text):
        nonlocal size
        f.write(text)
        size += len(text)

    put("  <attributes>\n    <materials>\n")
    put("".join(f"<isotropic_material_att><name>Material {i}</name><conductivity>{385 - i}</conductivity>"
                f"<density>8930</density><specific_heat>385</specific_heat></isotropic_material_att>\n"
                for i in range(200)))
    put("    </materials>\n    <sources>\n")
    put("".join(f"<source_att><name>Source {i}</name><source_options><option><applies_to>temperature</applies_to>"
                f"<type>total</type><power>{i * 0.01:.2f}</power><linear_coefficient>0</linear_coefficient>"
                "</option></source_options></source_att>\n" for i in range(2000)))
    put("    </sources>\n    <transients>\n")
    for i in range(n_profiles):
        pts = "".join(f"<transient_point><time>{t * 0.5:.1f}</time><coefficient>{(t % 17) / 16:.4f}</coefficient>"
                      "</transient_point>" for t in range(points))
        put(f"<transient_att><name>Profile {i}</name><periodic>false</periodic>{pts}</transient_att>\n")
    put("    </transients>\n  </attributes>\n")
    return size


def generate(path, megabytes):
    """Writes the document in small pieces (the benchmark's child must not inherit a large peak
    from this process) and returns the numbers of geometry and attribute elements."""
    target = megabytes * 1_000_000
    # Transient profiles carry three quarters of the bytes, the geometry tree the rest: tens of
    # thousands of named parts in a document of a few hundred MB.
    points = 400
    profile_bytes = points * 80
    n_profiles = max(1, target * 3 // 4 // profile_bytes)
    with open(path, "w") as f:
        f.write(HEAD)
        written = len(HEAD) + write_attributes(f, n_profiles, points)
        f.write("  <geometry>\n")
        i, asm = 0, 0
        while written < target:
            block = [f"<assembly><name>Board {asm}</name><active>true</active><geometry>\n"]
            for _ in range(40):
                block.append(part("cuboid", i))
                i += 1
            for _ in range(8):
                block.append(part("prism", i, "<thermal>Copper</thermal>"))
                i += 1
            for _ in range(2):
                block.append(part("source", i, f"<source>Source {i % 2000}</source>"))
                i += 1
            block.append("</geometry></assembly>\n")
            chunk = "".join(block)
            f.write(chunk)
            written += len(chunk)
            asm += 1
        f.write("  </geometry>\n")
        f.write(TAIL)
    return i + asm, n_profiles + 2200


def summary_view(path, reps=3):
    """Time and peak memory of the summary view, whose output is small: what remains is the
    reader's own memory (the record it keeps is bounded by the byte budget)."""
    child = common.CHILD.replace("_korvane.inspect(path, format=fmt)",
                                 "_korvane.inspect(path, format=fmt, summary=True)")
    assert child != common.CHILD
    out = subprocess.run([sys.executable, "-c", child, common.MODULE_DIR, path, "flotherm-floxml", str(reps)],
                         check=True, capture_output=True, text=True).stdout
    r = json.loads(out)
    mb = os.path.getsize(path) / 1e6
    print(f"flotherm-floxml summary view: {mb:.0f} MB in {r['seconds']:.3f} s = {mb / r['seconds']:.0f} MB/s; "
          f"peak memory +{(r['peak_kib'] - r['base_kib']) / 1024.0:.1f} MiB")


def generate_one_text(path, megabytes):
    """A small model whose "notes" element holds one text of the given size, written in pieces."""
    line = ("free text of an element that is not recorded; " * 20 + "\n").encode()
    with open(path, "wb") as f:
        f.write(HEAD.encode() + b"  <notes>")
        written = 0
        while written < megabytes * 1_000_000:
            f.write(line)
            written += len(line)
        f.write(b"</notes>\n" + TAIL.encode())


def main():
    mb = int(sys.argv[1]) if len(sys.argv) > 1 else 200
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, "bench.floxml")
        geometry, named_attributes = generate(path, mb)
        print(f"generated {geometry} geometry elements and {named_attributes} attribute elements, all named")
        common.report("flotherm-floxml", path, "flotherm-floxml")
        summary_view(path)
        os.unlink(path)
        generate_one_text(path, mb)
        common.report(f"flotherm-floxml, one {mb} MB text not recorded", path, "flotherm-floxml")


if __name__ == "__main__":
    main()
