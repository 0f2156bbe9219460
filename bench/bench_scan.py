"""Scan of a project tree: many small files of every format in project folders, about a third
of them HDF5 (".cas.h5", ".msh.h5", ".mechdb", ".mechdat"). Prints the time per file of each
format (one scan of that format's files, given as a list), the time of one scan of the whole
tree (walk included), and the peak memory of the interpreter and of the HDF5 worker.

usage: bench_scan.py [FILES]   (default 3500)
"""
import io
import json
import os
import subprocess
import sys
import tarfile
import tempfile
import threading
import time
import zipfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import common  # noqa: E402

# Time (best of several scans) of each list of files, then of the whole tree, and the
# interpreter's peak resident size above its size after import (its high-water mark is reset
# first: a spawned process inherits its parent's).
CHILD = r"""
import json, sys, time
sys.path.insert(0, sys.argv[1])
import _korvane
root, reps = sys.argv[2], int(sys.argv[3])
lists = json.load(sys.stdin)
def kib(key):
    for line in open("/proc/self/status"):
        if line.startswith(key):
            return int(line.split()[1])
def best(inputs):
    b = None
    for _ in range(reps):
        t = time.perf_counter()
        n = len(_korvane.scan(inputs))
        dt = time.perf_counter() - t
        b = dt if b is None else min(b, dt)
    return b, n
open("/proc/self/clear_refs", "w").write("5")
base = kib("VmRSS:")
out = {fmt: best(files) for fmt, files in lists.items()}
out["tree"] = best([root])
print(json.dumps({"times": out, "peak_kib": kib("VmHWM:") - base}))
"""

DECK = "*Heading\n Bracket\n*Node\n1, 0., 0., 0.\n2, 1., 0., 0.\n*Element, type=T3D2\n1, 1, 2\n" \
       "*Material, name=Steel\n*Step\n*Static\n*Boundary\n1, 1, 3\n*End Step\n"
AEDT = ("$begin 'AnsoftProject'\n\tProduct='ElectronicsDesktop'\n\t$begin 'Desktop'\n\t\tVersion(2023, 2)\n"
        "\t$end 'Desktop'\n\t$begin 'HFSSModel'\n\t\tName='Patch'\n\t\tSolutionType='DrivenModal'\n"
        "\t$end 'HFSSModel'\n$end 'AnsoftProject'\n")
FLOXML = ('<?xml version="1.0"?><xml_case><name>Board</name><model><modeling><solution>flow_heat</solution>'
          "</modeling></model><attributes><source_att><name>Chip</name><power>5</power></source_att></attributes>"
          "<geometry><cuboid><name>Chip</name></cuboid></geometry></xml_case>")


def zipped(members):
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:
        for name, data in members:
            z.writestr(name, data)
    return buf.getvalue()


def samples(scratch):
    """File name suffix -> bytes of one small file of that kind."""
    import h5py
    import numpy as np

    out = {
        ".inp": DECK.encode(),
        ".inc": b"*Node\n3, 2., 0., 0.\n",
        ".aedt": AEDT.encode(),
        ".aedtz": zipped([("p.aedt", AEDT)]),
        ".floxml": FLOXML.encode(),
        ".xml": FLOXML.replace("xml_case", "sm_xml_case").encode(),
        ".mph": zipped([("fileversion", "5.6.0.280 : COMSOL Multiphysics 6.1.0.252"),
                        ("modelinfo.xml", "<modelinfo><title>Busbar</title></modelinfo>"),
                        ("dmodel.xml", '<model><physics tag="ht"/><study tag="std1"/></model>'),
                        ("savepoint1/model.mphbin", b"\0" * 2048)]),
        ".pack": zipped([("Board.rev/", b""), ("Board.rev/PDProject/group", b"g" * 500),
                         ("Board.rev/DataSets/BaseSolution/x", b"abc")]),
        ".txt": b"notes\n",
    }
    tzr = io.BytesIO()
    with tarfile.open(fileobj=tzr, mode="w:gz") as t:
        for name, data in (("cabinet/model", b"m" * 700), ("cabinet/job", b"j" * 20)):
            info = tarfile.TarInfo(name)
            info.size = len(data)
            t.addfile(info, io.BytesIO(data))
    out[".tzr"] = tzr.getvalue()

    fluent = os.path.join(scratch, "f.h5")
    with h5py.File(fluent, "w") as h:
        h.attrs["FileVersion"] = np.int32(3)
        settings = h.create_group("settings")
        settings.create_dataset("Rampant Variables", data=np.frombuffer(b"(solver pressure-based)", dtype="S1"))
        zones = h.create_group("meshes/1/cells/zoneTopology")
        zones.attrs["nZones"] = np.int32(2)
        zones.attrs["name"] = "fluid"
        zones.create_dataset("id", data=np.array([2, 3], dtype=np.int32))
        h.create_group("meshes/1/faces/zoneTopology").create_dataset("name", data=np.array([b"inlet", b"outlet"]))
    out[".cas.h5"] = out[".msh.h5"] = open(fluent, "rb").read()

    def utf16(text):
        return np.frombuffer(b"\x01\x00\x00\x00" + text.encode("utf-16-le"), dtype="u1")

    mech = os.path.join(scratch, "m.h5")
    with h5py.File(mech, "w") as h:
        h["Version Info Stream"] = utf16("|2023|x|R2|y|Release|")
        h["DS Objects Information"] = utf16("\0".join(["|,1,105,Static Structural", "|,2,400,Part 1",
                                                       "|,3,406,Structural Steel", "|,4,520,Total Deformation"]))
        h.create_group("data")["blob"] = np.zeros(64, "u1")
    out[".mechdb"] = out[".mechdat"] = open(mech, "rb").read()
    return out


def generate(root, files):
    """Project folders each holding one file of every kind; returns format -> file paths."""
    with tempfile.TemporaryDirectory() as scratch:
        kinds = samples(scratch)
    projects = max(1, files // len(kinds))
    for p in range(projects):
        folder = os.path.join(root, f"group{p % 10}", f"project{p:04d}")
        os.makedirs(folder)
        for suffix, data in kinds.items():
            with open(os.path.join(folder, "model" + suffix), "wb") as f:
                f.write(data)


FORMATS = {
    "abaqus-inp": (".inp", ".inc"), "hfss-aedt": (".aedt", ".aedtz"), "flotherm-floxml": (".floxml", ".xml"),
    "comsol-mph": (".mph",), "flotherm-pack": (".pack",), "icepak-tzr": (".tzr",),
    "fluent-hdf5": (".cas.h5", ".msh.h5"), "ansys-mechanical": (".mechdb", ".mechdat"),
}
HDF5 = ("fluent-hdf5", "ansys-mechanical")


def lists_by_format(root):
    out = {fmt: [] for fmt in FORMATS}
    for d, _, names in os.walk(root):
        for name in sorted(names):
            for fmt, suffixes in FORMATS.items():
                if name.endswith(suffixes):
                    out[fmt].append(os.path.join(d, name))
    return out


class WorkerPeak:
    """Samples the high-water mark of resident memory of the HDF5 workers that the measuring
    process starts (a worker may live for a moment only, so this is a lower bound)."""

    def __init__(self, pid):
        self.pid, self.kib, self.done = pid, 0, False
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.done:
            try:
                tasks = os.listdir(f"/proc/{self.pid}/task")
            except OSError:
                return
            for tid in tasks:
                try:
                    children = open(f"/proc/{self.pid}/task/{tid}/children").read().split()
                except OSError:
                    continue
                for child in children:
                    try:
                        status = open(f"/proc/{child}/status").read()
                    except OSError:
                        continue
                    fields = dict(line.split(":", 1) for line in status.splitlines() if ":" in line)
                    if fields.get("Name", "").strip().startswith("korvane-hdf5") and "VmHWM" in fields:
                        self.kib = max(self.kib, int(fields["VmHWM"].split()[0]))
            time.sleep(0.0005)

    def stop(self):
        self.done = True
        self.thread.join()
        return self.kib / 1024.0


def main():
    if sys.argv[1:2] == ["--generate"]:
        generate(sys.argv[2], int(sys.argv[3]))
        return
    files = int(sys.argv[1]) if len(sys.argv) > 1 else 3500
    with tempfile.TemporaryDirectory() as d:
        root = os.path.join(d, "tree")
        # Generated in a child process, so that the measuring child starts from a small process.
        subprocess.run([sys.executable, __file__, "--generate", root, str(files)], check=True)
        lists = lists_by_format(root)
        subprocess.run(["cat"] + [p for ps in lists.values() for p in ps], stdout=subprocess.DEVNULL, check=True)
        child = subprocess.Popen([sys.executable, "-c", CHILD, common.MODULE_DIR, root, "3"],
                                 stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        sampler = WorkerPeak(child.pid)
        out, _ = child.communicate(json.dumps(lists))
        worker_mib = sampler.stop()
        if child.returncode != 0:
            sys.exit(child.returncode)
        r = json.loads(out)
        times = r["times"]
        hdf5_secs = hdf5_files = 0
        for fmt, paths in lists.items():
            secs, n = times[fmt]
            assert n == len(paths), (fmt, n, len(paths))
            if fmt in HDF5:
                hdf5_secs, hdf5_files = hdf5_secs + secs, hdf5_files + n
            print(f"{fmt:17} {n:5} files: {secs / n * 1000:.3f} ms per file")
        print(f"{'HDF5 formats':17} {hdf5_files:5} files: {hdf5_secs / hdf5_files * 1000:.3f} ms per file")
        secs, n = times["tree"]
        total = sum(len(p) for p in lists.values())
        assert n == total, (n, total)
        print(f"{'whole tree':17} {n:5} files: {secs:.3f} s = {secs / n * 1000:.3f} ms per file (walk included)")
        print(f"peak memory: interpreter +{r['peak_kib'] / 1024.0:.1f} MiB, HDF5 worker {worker_mib:.1f} MiB (sampled)")


if __name__ == "__main__":
    main()
