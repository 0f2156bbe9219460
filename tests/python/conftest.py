import os
import subprocess
import sys
import textwrap

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD = os.environ.get("KORVANE_BUILD_DIR", os.path.join(ROOT, "build"))
MODULE_DIR = os.path.join(BUILD, "python")
# A build of the worker for the tests only, with hooks that files named hook-ACTION... set off
# (src/hdf5/worker.cpp).
HOOKS_WORKER = os.path.join(BUILD, "tests", "korvane-hdf5-worker-hooks")
sys.path.insert(0, MODULE_DIR)


@pytest.fixture(scope="session")
def kv():
    import _korvane

    return _korvane


def run_python(code, cwd=None):
    """Runs code in a fresh interpreter that imports the built module; returns the process."""
    env = dict(os.environ)
    env["PYTHONPATH"] = MODULE_DIR
    return subprocess.run([sys.executable, "-c", code], cwd=cwd, env=env, capture_output=True, text=True)


def beside_worker(tmp_path, executable):
    """A folder holding the module and, where it looks for its worker, a link to `executable`."""
    folder = tmp_path / "module"
    folder.mkdir()
    os.symlink(os.path.join(MODULE_DIR, "_korvane.abi3.so"), folder / "_korvane.abi3.so")
    os.symlink(executable, folder / "korvane-hdf5-worker")
    return folder


def beside_stand_in_worker(tmp_path, script):
    """A folder holding the module and, where it looks for its worker, `script`."""
    worker = tmp_path / "stand-in-worker"
    worker.write_text(script)
    worker.chmod(0o755)
    return beside_worker(tmp_path, worker)


def run_beside(folder, code):
    env = dict(os.environ, PYTHONPATH=str(folder))
    p = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=env, capture_output=True, text=True)
    assert p.returncode == 0, p.stderr
    return p.stdout


PEAK = """
import _korvane
def _status(key):
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith(key + ":"))
with open("/proc/self/clear_refs", "w") as f:
    f.write("5")
_base = _status("VmRSS")
{code}
print((_status("VmHWM") - _base) / 1024)
"""


def peak_memory(code):
    """Runs code in a fresh interpreter that has imported the built module; returns the lines it
    printed and the rise of its peak resident memory during the code, in MiB. The kernel's
    high-water mark is reset first: ru_maxrss would carry the parent's peak across fork and exec."""
    p = run_python(PEAK.format(code=textwrap.dedent(code)))
    assert p.returncode == 0, p.stderr
    *out, peak = p.stdout.splitlines()
    return out, float(peak)


# AddressSanitizer's shadow memory and quarantine inflate resident memory past any bound that
# would still tell a fault from its fix.
under_asan = "libasan" in os.environ.get("LD_PRELOAD", "")
