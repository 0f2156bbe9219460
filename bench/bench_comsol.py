"""COMSOL model archive: inspection time and peak memory on an archive of many members with one
large binary member.

usage: bench_comsol.py [MEMBERS] [LARGE_MB]   (default 20000 members, a 1000 MB binary member)

Only the directory, the local headers and five small named members are read, so the time
follows the number of members and not the size of the large member.
"""
import json
import os
import subprocess
import sys
import tempfile
import zipfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import common  # noqa: E402


def generate(path, members, large_mb):
    block = os.urandom(1 << 20)
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("fileversion", "5.6.0.280:COMSOL Multiphysics 6.1.0.252")
        z.writestr("modelinfo.xml", "<modelinfo><title>Bench</title><isRunnable>true</isRunnable></modelinfo>")
        z.writestr("dmodel.xml", "<model>" + "".join(
            f'<param param="p{i}" value="{i}[mm]"/><physics tag="ph{i % 50}"/>' for i in range(2000)) + "</model>")
        z.writestr("smodel.json", json.dumps({"nodes": [{"tag": f"std{i}", "apiClass": "Study"} for i in range(500)]}))
        z.writestr("usedlicenses.txt", "COMSOL\nHEATTRANSFER\n")
        with z.open("savepoint1/data/solution.mphbin", "w", force_zip64=True) as f:
            for _ in range(large_mb):
                f.write(block)
        for i in range(members - 6):
            z.writestr(f"geometry/geom{i // 100}/part{i}.mphbin", b"g" * 64)


def main():
    if sys.argv[1:2] == ["--generate"]:
        generate(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]))
        return
    members = int(sys.argv[1]) if len(sys.argv) > 1 else 20_000
    large_mb = int(sys.argv[2]) if len(sys.argv) > 2 else 1000
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, "bench.mph")
        # Generated in a child process: the measuring child would otherwise inherit this
        # process's peak resident size (Linux keeps it across exec).
        subprocess.run([sys.executable, __file__, "--generate", path, str(members), str(large_mb)], check=True)
        common.report(f"comsol-mph ({members} members, {large_mb} MB binary member)", path, "comsol-mph")


if __name__ == "__main__":
    main()
