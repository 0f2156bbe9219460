"""AEDT project: inspection throughput and peak memory on a generated project.

The project has the shape of a real one: nested $begin/$end blocks, designs with boundaries,
setups and sweeps (a few thousand relevant assignments), many short irrelevant assignments, and
most of its bytes in long base64-like lines of encoded geometry. The same project is then put
in a ".aedtz" archive (deflate), whose figure is bounded by the decompressor.

usage: bench_aedt.py [MB] [--no-archive]   (default 400)
"""
import base64
import os
import random
import sys
import tempfile
import zipfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import common  # noqa: E402


def geometry_lines(rng, pool, budget):
    """Long base64 lines (4 KiB to 256 KiB, now and then a few MiB) totalling about `budget` bytes."""
    out, size = [], 0
    while size < budget:
        n = rng.choice((4096, 16384, 65536, 262144)) if rng.random() < 0.98 else 3 << 20
        n = max(64, min(n, budget - size))
        start = rng.randrange(0, len(pool) - n)
        line = "\t\t\t\t" + pool[start:start + n] + "\n"
        out.append(line)
        size += len(line)
    return out


def design_block(rng, pool, i, geometry_bytes):
    t = "\t"
    parts = [f"{t}$begin 'HFSSModel'\n", f"{t}\tName='HFSSDesign{i}'\n", f"{t}\tSolutionType='DrivenModal'\n",
             f"{t}\t$begin 'ModelSetup'\n", f"{t}\t\t$begin 'GeometryCore'\n"]
    for part in range(40):
        parts += [f"{t}\t\t\t$begin 'GeometryPart'\n", f"{t}\t\t\t\t$begin 'Attributes'\n",
                  f"{t}\t\t\t\t\tName='Part{part}'\n", f"{t}\t\t\t\t\tFlags=''\n",
                  f"{t}\t\t\t\t\tColor='(143 175 143)'\n", f"{t}\t\t\t\t\tTransparency=0\n",
                  f"{t}\t\t\t\t\tPartCoordinateSystem=1\n", f"{t}\t\t\t\t\tMaterialValue='\"copper\"'\n",
                  f"{t}\t\t\t\t$end 'Attributes'\n", f"{t}\t\t\t\t$begin 'Operations'\n"]
        parts += geometry_lines(rng, pool, geometry_bytes // 40)
        parts += [f"{t}\t\t\t\t$end 'Operations'\n", f"{t}\t\t\t$end 'GeometryPart'\n"]
    parts += [f"{t}\t\t$end 'GeometryCore'\n", f"{t}\t$end 'ModelSetup'\n", f"{t}\t$begin 'BoundarySetup'\n",
              f"{t}\t\t$begin 'Boundaries'\n"]
    for b in range(60):
        kind = ("Wave Port", "Lumped Port", "Radiation", "Perfect E")[b % 4]
        parts += [f"{t}\t\t\t$begin 'B{b}'\n", f"{t}\t\t\t\tID={b}\n", f"{t}\t\t\t\tBoundType='{kind}'\n",
                  f"{t}\t\t\t\tIsComponent=false\n", f"{t}\t\t\t\tFaces({b}, {b + 1})\n", f"{t}\t\t\t$end 'B{b}'\n"]
    parts += [f"{t}\t\t$end 'Boundaries'\n", f"{t}\t$end 'BoundarySetup'\n", f"{t}\t$begin 'AnalysisSetup'\n",
              f"{t}\t\t$begin 'SolveSetups'\n", f"{t}\t\t\t$begin 'Setup1'\n", f"{t}\t\t\t\tFrequency='10GHz'\n",
              f"{t}\t\t\t\t$begin 'Sweeps'\n", f"{t}\t\t\t\t\t$begin 'Sweep1'\n", f"{t}\t\t\t\t\t\tType='Fast'\n",
              f"{t}\t\t\t\t\t$end 'Sweep1'\n", f"{t}\t\t\t\t$end 'Sweeps'\n", f"{t}\t\t\t$end 'Setup1'\n",
              f"{t}\t\t$end 'SolveSetups'\n", f"{t}\t$end 'AnalysisSetup'\n", f"{t}$end 'HFSSModel'\n"]
    return parts


def generate(path, megabytes, designs=24):
    rng = random.Random(7)
    pool = base64.b64encode(rng.randbytes(6 << 20)).decode()
    per_design = megabytes * 1_000_000 // designs
    with open(path, "w") as f:
        f.write("$begin 'AnsoftProject'\n\tCreated='Mon Jan 01 00:00:00 2024'\n\tProduct='ElectronicsDesktop'\n"
                "\tProjectName='Bench'\n\t$begin 'Desktop'\n\t\tVersion(2024, 1)\n\t$end 'Desktop'\n"
                "\t$begin 'Definitions'\n\t\t$begin 'Materials'\n")
        for m in range(200):
            f.write(f"\t\t\t$begin 'material{m}'\n\t\t\t\tpermittivity='{1 + m / 100}'\n\t\t\t$end 'material{m}'\n")
        f.write("\t\t$end 'Materials'\n\t$end 'Definitions'\n")
        for v in range(300):
            f.write(f"\tVariableProp('var{v}', 'UD', '', '{v}mm')\n")
        for i in range(designs):
            f.write("".join(design_block(rng, pool, i, per_design)))
        f.write("$end 'AnsoftProject'\n$begin 'ProjectPreview'\n")
        for i in range(designs):
            f.write(f"\t$begin 'DesignInfo'\n\t\tDesignName='HFSSDesign{i}'\n\t\tFactory='HFSS'\n"
                    f"\t\tIsSolved=false\n\t$end 'DesignInfo'\n")
        f.write("$end 'ProjectPreview'\n")


def main():
    args = [a for a in sys.argv[1:] if not a.startswith("--")]
    mb = int(args[0]) if args else 400
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, "bench.aedt")
        generate(path, mb)
        common.report("hfss-aedt", path, "hfss-aedt")
        if "--no-archive" not in sys.argv:
            archive = os.path.join(d, "bench.aedtz")
            with zipfile.ZipFile(archive, "w", zipfile.ZIP_DEFLATED, compresslevel=1) as z:
                z.write(path, "bench.aedt")
            os.remove(path)
            common.report("hfss-aedt (.aedtz, deflate)", archive, "hfss-aedt")


if __name__ == "__main__":
    main()
