"""Fluent HDF5: inspection time of a Fluent-shaped file with 20,000 groups and datasets, with
about 1 GB of chunked, compressed payload and with almost none (the time should not depend on
the payload), and `h5ls -r -v` on the same file for comparison. The HDF5 work runs in the
worker process, whose peak memory is reported apart from the interpreter's.

usage: bench_fluent.py [MB]   (default 1000)
"""
import json
import os
import subprocess
import sys
import tempfile
import time

import h5py
import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import common  # noqa: E402

ZONES = 2000  # each: a zone group, its "bc" group and 8 datasets = 20,000 objects

# Time (best of several calls) and the interpreter's peak resident size above its size after
# import (its high-water mark is reset first: a spawned process inherits its parent's).
CHILD = r"""
import json, sys, time
sys.path.insert(0, sys.argv[1])
import _korvane
path, reps = sys.argv[2], int(sys.argv[3])
def kib(key):
    for line in open("/proc/self/status"):
        if line.startswith(key):
            return int(line.split()[1])
open("/proc/self/clear_refs", "w").write("5")
base = kib("VmRSS:")
best = None
for _ in range(reps):
    t = time.perf_counter()
    _korvane.inspect(path, format="fluent-hdf5")
    dt = time.perf_counter() - t
    best = dt if best is None else min(best, dt)
print(json.dumps([best, kib("VmHWM:") - base]))
"""


def generate(path, megabytes):
    n = max(1, megabytes * 1_000_000 // (ZONES * 8) // 8)  # float64 elements per dataset
    x = np.linspace(0.0, 1.0, n)
    payload = np.sin(50 * x) + 1e-3 * np.random.default_rng(1).random(n)
    chunks = (min(n, 4096),)
    with h5py.File(path, "w") as f:
        f.attrs["FileVersion"] = "24.1.0"
        f.attrs["Dimension"] = np.int32(3)
        settings = f.create_group("settings")
        settings.create_dataset("Rampant Version", data="fluent 24.1.0")
        settings.create_dataset("Case Variables", data="(rp-seg? . #t)" * 200)
        zones = f.create_group("meshes/1/zones")
        zones.attrs["count"] = np.uint64(ZONES)
        for z in range(ZONES):
            g = zones.create_group(f"zone_{z:04d}")
            g.attrs["id"] = np.int32(z)
            g.attrs["name"] = f"wall-{z}"
            g.attrs["type"] = "wall" if z % 3 else "interior"
            g.attrs["origin"] = np.array([0.0, 0.5, 1.25])
            bc = g.create_group("bc")
            bc.attrs["kind"] = "no-slip"
            for parent, names in [(g, ["nodes", "faces", "c0", "c1"]),
                                  (bc, ["temperature", "pressure", "velocity", "heat-flux"])]:
                for name in names:
                    d = parent.create_dataset(name, data=payload, chunks=chunks, compression="gzip",
                                              compression_opts=1, shuffle=True)
                    d.attrs["units"] = "m"


def best_of(cmd, reps=3):
    best = None
    for _ in range(reps):
        t = time.perf_counter()
        subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
        dt = time.perf_counter() - t
        best = dt if best is None else min(best, dt)
    return best


def measure(path, reps=5):
    """(seconds, interpreter peak MiB above its own, worker peak MiB)"""
    out = subprocess.run([sys.executable, "-c", CHILD, common.MODULE_DIR, path, str(reps)],
                         check=True, capture_output=True, text=True).stdout
    secs, interpreter_kib = json.loads(out)
    # The worker alone, started by a small forking program so that its peak is its own.
    worker_mib = float("nan")
    if os.path.exists("/usr/bin/time"):
        worker = os.path.join(common.MODULE_DIR, "korvane-hdf5-worker")
        timed = subprocess.run(["/usr/bin/time", "-f", "%M", worker, "fluent-hdf5", path, "0"],
                               check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        worker_mib = int(timed.stderr.split()[-1]) / 1024.0
    return secs, interpreter_kib / 1024.0, worker_mib


def main():
    mb = int(sys.argv[1]) if len(sys.argv) > 1 else 1000
    with tempfile.TemporaryDirectory() as d:
        # The cost of a worker per file: a file with one attribute, where spawning, decoding and
        # json.loads are nearly all of the time.
        tiny = os.path.join(d, "tiny.cas.h5")
        with h5py.File(tiny, "w") as f:
            f.attrs["FileVersion"] = "24.1.0"
        secs, _, _ = measure(tiny, reps=200)
        print(f"fluent-hdf5 (one attribute): {secs * 1000:.2f} ms per file")
        results = []
        for label, megabytes in [("no payload", 0), ("payload", mb)]:
            path = os.path.join(d, f"{label.replace(' ', '_')}.cas.h5")
            generate(path, megabytes)
            common.floor_seconds(path, 1)  # warm the page cache
            secs, interpreter, worker = measure(path)
            results.append((path, secs))
            print(f"fluent-hdf5 ({label}): {os.path.getsize(path) / 1e6:.0f} MB, 20000 objects in {secs:.3f} s; "
                  f"peak memory: interpreter +{interpreter:.1f} MiB, worker {worker:.1f} MiB")
        path, secs = results[-1]
        h5ls = best_of(["h5ls", "-r", "-v", path], reps=5)
        print(f"h5ls -r -v on the payload file: {h5ls:.3f} s = {h5ls / secs:.1f}x the inspection")


if __name__ == "__main__":
    main()
