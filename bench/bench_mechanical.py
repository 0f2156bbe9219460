"""Mechanical database: inspection time and peak memory with named streams of growing size.
Only the bytes within the budget (2 MiB per stream) are read, so the time should not grow
with the streams' size.

usage: bench_mechanical.py [MB ...]   (default 16 128 512: the size of each large stream)
"""
import os
import subprocess
import sys
import tempfile
import zlib

import h5py
import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import common  # noqa: E402

PREFIX = b"\x01\x00\x00\x00"


def generate(path, megabytes):
    size = megabytes * 1_000_000
    record = "\0".join(f"|,{i},{(105, 400, 406, 520)[i % 4]},Object {i}" for i in range(1000)) + "\0"
    inventory = (PREFIX + (record * (size // (2 * len(record)) + 1)).encode("utf-16-le"))[:size]
    # The part stream inflates to more than the budget; its compressed size grows with `size`.
    block = (b"\x00C:\\CAD\\part.step\x00" + bytes(range(256)) * 16) * 64
    part = PREFIX + zlib.compress(block * (size // len(block) + 1), 1)
    with h5py.File(path, "w") as f:
        f["Version Info Stream"] = np.frombuffer(PREFIX + "|2024|x|R1|y|Release|".encode("utf-16-le"), "u1")
        f["DS Objects Information"] = np.frombuffer(inventory, "u1")
        f["Part Manager Stream"] = np.frombuffer(part, "u1")
        for i in range(200):
            f.create_group(f"mesh/body_{i:03d}")["nodes"] = np.zeros(16, "f8")


def worker_peak_mib(path):
    worker = os.path.join(common.MODULE_DIR, "korvane-hdf5-worker")
    r = subprocess.run(["/usr/bin/time", "-f", "%M", worker, "ansys-mechanical", path, "2097152"],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    return int(r.stderr.split()[-1]) / 1024.0


def main():
    sizes = [int(a) for a in sys.argv[1:]] or [16, 128, 512]
    with tempfile.TemporaryDirectory() as d:
        for mb in sizes:
            path = os.path.join(d, f"model_{mb}.mechdb")
            generate(path, mb)
            common.floor_seconds(path, 1)  # warm the page cache
            secs, _, floor = common.measure(path, "ansys-mechanical", reps=5)
            peak = worker_peak_mib(path) if os.path.exists("/usr/bin/time") else float("nan")
            print(f"ansys-mechanical: {os.path.getsize(path) / 1e6:.0f} MB file (streams of {mb} MB) in "
                  f"{secs * 1000:.1f} ms (reading the file takes {floor * 1000:.0f} ms); worker peak {peak:.1f} MiB")


if __name__ == "__main__":
    main()
