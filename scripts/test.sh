#!/usr/bin/env bash
# Set-up, build and every test: unit tests through ctest and the Python tests through the
# built module, first in a normal build, then once more under AddressSanitizer and
# UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
jobs=$(nproc)

bash scripts/setup.sh

run_suite() {  # build-dir, extra cmake args...; PYTEST_ENV (array) is added to pytest's environment;
               # BEFORE_TESTS, when set, is a command run with the build dir before the tests
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  if [[ -n ${BEFORE_TESTS:-} ]]; then "$BEFORE_TESTS" "$dir"; fi
  (cd "$dir" && ctest --output-on-failure -j "$jobs")
  env "${PYTEST_ENV[@]}" KORVANE_BUILD_DIR="$root/$dir" \
    /usr/bin/python3 -m pytest -q -p no:cacheprovider tests/python
}

# A short run of each fuzz target over a seed corpus made afresh, before the tests so that
# pytest's summary stays the last output. Quiet unless a target finds something: then its
# log is shown and the input that failed is kept.
fuzz_smoke() {
  local dir=$1 runs=5000 tmp target name count=0 args
  tmp=$(mktemp -d)
  /usr/bin/python3 fuzz/make_corpus.py "$tmp/corpus"
  for target in "$dir"/fuzz_*; do
    name=${target##*/fuzz_}
    args=(-runs=$runs -seed=1 -artifact_prefix="$tmp/")
    if [[ -f fuzz/dict/$name.dict ]]; then args+=(-dict="fuzz/dict/$name.dict"); fi
    # A target without seeds starts from the empty input.
    if [[ -d $tmp/corpus/$name ]]; then args+=("$tmp/corpus/$name"/*); fi
    if ! TMPDIR=$tmp ASAN_OPTIONS=abort_on_error=1:malloc_limit_mb=2048 "$target" "${args[@]}" >"$tmp/log" 2>&1; then
      tail -n 60 "$tmp/log"
      echo "fuzz smoke: fuzz_$name failed; its input is kept in $tmp"
      return 1
    fi
    count=$((count + 1))
  done
  rm -rf "$tmp"
  echo "fuzz smoke: $count targets, $runs mutated runs each, nothing found"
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
BEFORE_TESTS=fuzz_smoke run_suite build-asan -DCMAKE_BUILD_TYPE=Debug -DKORVANE_SANITIZE=ON -DKORVANE_FUZZ=ON
