"""FloTHERM pack archive: inspection time and peak memory on a pack of many entries.

usage: bench_pack.py [ENTRIES]   (default 200000)

Only the directory and the local headers are read, so the time follows the number of entries.
"""
import os
import subprocess
import sys
import tempfile
import zipfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import common  # noqa: E402


def generate(path, entries):
    payload = b"0123456789abcdef" * 8
    with zipfile.ZipFile(path, "w", zipfile.ZIP_STORED) as z:
        z.writestr("Bench.rev/", b"")
        z.writestr("Bench.rev/PDProject/group", payload)
        for i in range(entries - 2):
            z.writestr(f"Bench.rev/DataSets/BaseSolution/msp_{i // 1000:03d}/part_{i:07d}.dat", payload)


def main():
    if sys.argv[1:2] == ["--generate"]:
        generate(sys.argv[2], int(sys.argv[3]))
        return
    entries = int(sys.argv[1]) if len(sys.argv) > 1 else 200_000
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, "bench.pack")
        # Generated in a child process: the measuring child would otherwise inherit this
        # process's peak resident size (Linux keeps it across exec).
        subprocess.run([sys.executable, __file__, "--generate", path, str(entries)], check=True)
        common.report(f"flotherm-pack ({entries} entries)", path, "flotherm-pack")


if __name__ == "__main__":
    main()
