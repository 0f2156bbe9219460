#!/usr/bin/env bash
# Set-up, build and every test: unit tests through ctest and the Python tests through the
# built module, first in a normal build, then once more under AddressSanitizer and
# UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
jobs=$(nproc)

bash scripts/setup.sh

run_suite() {  # build-dir, extra cmake args...; PYTEST_ENV (array) is added to pytest's environment
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  (cd "$dir" && ctest --output-on-failure -j "$jobs")
  env "${PYTEST_ENV[@]}" KORVANE_BUILD_DIR="$root/$dir" \
    /usr/bin/python3 -m pytest -q -p no:cacheprovider tests/python
}

echo "== build and tests"
PYTEST_ENV=()
run_suite build -DCMAKE_BUILD_TYPE=RelWithDebInfo

echo "== build and tests under AddressSanitizer and UndefinedBehaviorSanitizer"
asan=$(gcc -print-file-name=libasan.so)
ubsan=$(gcc -print-file-name=libubsan.so)
export ASAN_OPTIONS=abort_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
# The native tests run with leak checking. The interpreter itself is not instrumented: for
# pytest the runtimes are preloaded and leak checking is left out, since CPython keeps objects
# alive until exit by design.
PYTEST_ENV=(LD_PRELOAD="$asan $ubsan" ASAN_OPTIONS=detect_leaks=0:abort_on_error=1)
run_suite build-asan -DCMAKE_BUILD_TYPE=Debug -DKORVANE_SANITIZE=ON
