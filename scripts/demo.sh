#!/usr/bin/env bash
# Builds the module, writes a few sample project files into a temporary folder, scans it and
# prints the results as indented JSON.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

bash scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" >/dev/null

demo=$(mktemp -d)
trap 'rm -rf "$demo"' EXIT
KORVANE_BUILD_DIR="$root/build" /usr/bin/python3 "$root/scripts/demo_samples.py" "$demo"
PYTHONPATH="$root/build/python" /usr/bin/python3 - "$demo" <<'PY'
import json, sys
import _korvane

folder = sys.argv[1]
print("== scan (full view)")
print(json.dumps(_korvane.scan([folder]), indent=2, ensure_ascii=False))
print("== scan (summary view)")
print(json.dumps(_korvane.scan([folder], summary=True), indent=2, ensure_ascii=False))
PY
