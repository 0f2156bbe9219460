"""Abaqus input deck: inspection throughput and peak memory on a generated deck.

usage: bench_abaqus.py [MB]   (default 500)
"""
import os
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import common  # noqa: E402


def generate(path, megabytes):
    target = megabytes * 1_000_000
    with open(path, "w") as f:
        f.write("*Heading\n Generated benchmark deck\n*Material, name=Steel\n*Elastic\n210000., 0.3\n")
        f.write("*Solid Section, elset=ALL, material=Steel\n")
        written, n = 0, 1
        while written < target:
            block = ["*Node\n"]
            block += [f"{i}, {i * 0.001:.6f}, {i * 0.002:.6f}, {i * 0.003:.6f}\n" for i in range(n, n + 20000)]
            block.append("*Element, type=C3D8\n")
            block += [f"{i}, {i}, {i + 1}, {i + 2}, {i + 3}, {i + 4}, {i + 5}, {i + 6}, {i + 7}\n"
                      for i in range(n, n + 20000)]
            chunk = "".join(block)
            f.write(chunk)
            written += len(chunk)
            n += 20000
        f.write("*Step\n*Static\n*Boundary\nFIX, 1, 3\n*Cload\nTIP, 2, -1.\n*End Step\n")


def main():
    mb = int(sys.argv[1]) if len(sys.argv) > 1 else 500
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, "bench.inp")
        generate(path, mb)
        common.report("abaqus-inp", path, "abaqus-inp")


if __name__ == "__main__":
    main()
