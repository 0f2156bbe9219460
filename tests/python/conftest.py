import os
import subprocess
import sys

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD = os.environ.get("KORVANE_BUILD_DIR", os.path.join(ROOT, "build"))
MODULE_DIR = os.path.join(BUILD, "python")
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
