"""Shared helpers of the benchmarks: timing against the read floor and peak memory.

Each case runs in a child interpreter. Its peak memory is the rise of the high-water mark of
resident memory (VmHWM, reset through /proc/self/clear_refs after start-up) over the resident
size before the first call; ru_maxrss would not do, as it carries the parent's peak across
fork and exec. The floor is `cat FILE > /dev/null` timed the same way on the same (warm) file.
"""
import json
import os
import resource
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.environ.get("KORVANE_BUILD_DIR", os.path.join(ROOT, "build"))
MODULE_DIR = os.path.join(BUILD, "python")

CHILD = r"""
import json, sys, time
sys.path.insert(0, sys.argv[1])
import _korvane
path, fmt, reps = sys.argv[2], sys.argv[3], int(sys.argv[4])

def status(key):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])

with open("/proc/self/clear_refs", "w") as f:
    f.write("5")
base = status("VmRSS")
best = None
for _ in range(reps):
    t = time.perf_counter()
    _korvane.inspect(path, format=fmt)
    dt = time.perf_counter() - t
    best = dt if best is None else min(best, dt)
print(json.dumps({"seconds": best, "peak_kib": status("VmHWM"), "base_kib": base}))
"""


def floor_seconds(path, reps=3):
    best = None
    for _ in range(reps):
        t = time.perf_counter()
        subprocess.run(["cat", path], stdout=subprocess.DEVNULL, check=True)
        dt = time.perf_counter() - t
        best = dt if best is None else min(best, dt)
    return best


def measure(path, fmt, reps=3):
    """Returns (seconds, peak MiB above the interpreter's own, floor seconds)."""
    floor_seconds(path, 1)  # warm the page cache
    out = subprocess.run([sys.executable, "-c", CHILD, MODULE_DIR, path, fmt, str(reps)],
                         check=True, capture_output=True, text=True).stdout
    r = json.loads(out)
    return r["seconds"], (r["peak_kib"] - r["base_kib"]) / 1024.0, floor_seconds(path, reps)


def report(name, path, fmt, reps=3):
    size = os.path.getsize(path)
    secs, peak_mib, floor = measure(path, fmt, reps)
    mb = size / 1e6
    print(f"{name}: {mb:.0f} MB in {secs:.3f} s = {mb / secs:.0f} MB/s "
          f"(read floor {mb / floor:.0f} MB/s, {floor / secs * 100:.0f}% of it); "
          f"peak memory +{peak_mib:.1f} MiB")
