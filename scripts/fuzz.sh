#!/usr/bin/env bash
# Coverage-guided fuzzing with libFuzzer, built by Debian's clang 16.
#
#   scripts/fuzz.sh TARGET|all MINUTES [JOBS]
#
# TARGET is a fuzz target without its "fuzz_" prefix (abaqus, comsol, mechanical_streams, ...),
# or "all". Installs clang 16 (scripts/setup.sh --fuzz), builds the targets in build-fuzz/,
# makes the seed corpus (fuzz/make_corpus.py), minimises it together with the corpus of earlier
# runs (-merge=1), then fuzzes each target for MINUTES with its dictionary. JOBS targets run at
# once (default: one per processor); the others wait for a free slot, so "all" takes MINUTES
# times the number of batches. A run that stops at a finding is started again for the rest of
# the time, so that one crash does not end a long campaign.
#
# Kept between runs: the corpus of each target, build-fuzz/corpus/<target>/, which every run
# grows. Findings go to fuzz/findings/<target>/ (git-ignored): libFuzzer's crash-*, timeout-*,
# oom-* and leak-* inputs, each with the report that it drew as <input>.log. Replay one with
#   build-fuzz/fuzz_<target> fuzz/findings/<target>/crash-...
# The summary gives per target the executions, the coverage (edges, features), the corpus size
# and the findings; the exit status is 1 when there are any.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

usage() { echo "usage: $0 TARGET|all MINUTES [JOBS]" >&2; exit 2; }
[[ $# -ge 2 && $# -le 3 ]] || usage
[[ $2 =~ ^[0-9]+$ && $2 -gt 0 ]] || usage
what=$1 minutes=$2 jobs=${3:-$(nproc)}
[[ $jobs =~ ^[0-9]+$ && $jobs -gt 0 ]] || usage

available=()
for src in fuzz/fuzz_*.cpp; do
  name=${src#fuzz/fuzz_}
  available+=("${name%.cpp}")
done
if [[ $what == all ]]; then
  targets=("${available[@]}")
elif [[ " ${available[*]} " == *" $what "* ]]; then
  targets=("$what")
else
  echo "fuzz: no target '$what'; the targets are: ${available[*]}" >&2
  exit 2
fi

bash scripts/setup.sh --fuzz

build=build-fuzz
# The checksum bypass of this build (FUZZING_BUILD_MODE_UNSAFE_FOR_PRODUCTION) is why neither
# tests nor benchmarks are built here.
cmake -S . -B "$build" -G Ninja -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVANE_FUZZ=ON -DKORVANE_TESTS=OFF -DKORVANE_BENCH=OFF >/dev/null
cmake --build "$build" -j "$jobs" --target "${targets[@]/#/fuzz_}"

rm -rf "$build/seeds"
/usr/bin/python3 fuzz/make_corpus.py "$build/seeds"

symbolizer=/usr/lib/llvm-16/bin/llvm-symbolizer
export ASAN_OPTIONS="external_symbolizer_path=$symbolizer:abort_on_error=0"
export UBSAN_OPTIONS="external_symbolizer_path=$symbolizer:print_stacktrace=1:halt_on_error=1"
# Readers keep to byte budgets of a few megabytes, but some members may be decoded up to
# hundreds of megabytes by design; a run that goes past these limits is reported as an oom.
engine_args=(-timeout=10 -rss_limit_mb=2048 -malloc_limit_mb=1536 -print_final_stats=1)

# Runs one target until its time is up; writes its summary line to $build/logs/<target>.summary.
fuzz_target() {
  local t=$1 bin="$root/$build/fuzz_$t" corpus="$root/$build/corpus/$1" logs="$root/$build/logs/$1"
  local findings="$root/fuzz/findings/$t" tmp="$root/$build/tmp/$1"
  local deadline=$(($(date +%s) + minutes * 60)) session=0 execs=0 cov=0 ft=0 left log artifact kind
  local -a dict=() found=()
  echo "fuzz: $t started"
  mkdir -p "$corpus" "$logs" "$findings"
  rm -f "$logs"/*.log
  [[ -f fuzz/dict/$t.dict ]] && dict=(-dict="$root/fuzz/dict/$t.dict")

  # The seeds and the corpus of earlier runs, minimised into one corpus.
  rm -rf "$corpus.merged" && mkdir -p "$corpus.merged"
  local inputs=("$corpus")
  [[ -d $build/seeds/$t ]] && inputs+=("$root/$build/seeds/$t")
  rm -rf "$tmp" && mkdir -p "$tmp"
  # An input of the corpus that fails now (the code changed since it was kept) is a finding too.
  touch "$logs/merge.start"
  TMPDIR=$tmp "$bin" -merge=1 "${engine_args[@]}" -artifact_prefix="$findings/" "$corpus.merged" "${inputs[@]}" \
    >"$logs/merge.log" 2>&1 || {
    echo "$t: the corpus could not be minimised (see ${logs#"$root"/}/merge.log)" >"$logs.summary"
    echo 1 >"$logs.status"
    return
  }
  rm -rf "$corpus" && mv "$corpus.merged" "$corpus"
  while IFS= read -r artifact; do
    cp "$logs/merge.log" "$artifact.log"
    found+=("$artifact")
  done < <(find "$findings" -newer "$logs/merge.start" -regex '.*/\(crash\|timeout\|oom\|leak\)-[^/.]*')

  while left=$((deadline - $(date +%s))); ((left > 5)); do
    session=$((session + 1))
    log="$logs/session-$session.log"
    rm -rf "$tmp" && mkdir -p "$tmp"
    TMPDIR=$tmp "$bin" "${engine_args[@]}" "${dict[@]}" -max_total_time="$left" \
      -artifact_prefix="$findings/" "$corpus" >"$log" 2>&1 || true
    execs=$((execs + $(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1 | grep . || echo 0)))
    # The last status line holds the coverage reached: "#N ... cov: E ft: F corp: ...".
    read -r cov ft < <(sed -n 's/^#[0-9]*.* cov: \([0-9]*\) ft: \([0-9]*\).*/\1 \2/p' "$log" | tail -n 1 | grep . || echo "$cov $ft")
    artifact=$(sed -n 's/.*Test unit written to \(.*\)$/\1/p' "$log" | grep -E '/(crash|timeout|oom|leak)-[^/]*$' | tail -n 1 || true)
    if [[ -z $artifact ]]; then
      grep -q "Done [0-9]* runs" "$log" || echo "$t: session $session ended without a finding or a normal end (see $log)" >&2
      continue
    fi
    cp "$log" "$artifact.log"
    found+=("$artifact")
    # A finding while the corpus is still being read would recur at once in every new run.
    if ! grep -q "INITED" "$log"; then
      echo "$t: an input of the corpus fails: $artifact" >&2
      break
    fi
  done
  rm -rf "$tmp"

  local crashes=0 hangs=0 ooms=0 leaks=0 a summary
  for a in "${found[@]}"; do
    kind=${a##*/}
    kind=${kind%%-*}
    case $kind in
      crash) crashes=$((crashes + 1)) ;; timeout) hangs=$((hangs + 1)) ;;
      oom) ooms=$((ooms + 1)) ;; leak) leaks=$((leaks + 1)) ;;
    esac
  done
  summary=$(printf '%-20s %12s %8s %8s %8s %8s %6s %6s %6s' "$t" "$execs" "$cov" "$ft" \
    "$(find "$corpus" -type f | wc -l)" "$crashes" "$hangs" "$ooms" "$leaks")
  # Findings grouped by what the report says (a failed check of the target, else the
  # sanitizer's summary line): how many inputs drew it, and the first one.
  {
    echo "$summary"
    for a in "${found[@]}"; do
      printf '%s\t%s\n' "$(grep -m 1 -o '^korvane fuzz: [^:]*' "$a.log" || grep -m 1 '^SUMMARY:' "$a.log" ||
        grep -m 1 'ERROR' "$a.log" || echo '(no report)')" "${a#"$root"/}"
    done | awk -F '\t' '!($1 in n) { order[++k] = $1; first[$1] = $2 } { n[$1]++ }
      END { for (i = 1; i <= k; i++) printf "    %d x %s\n        e.g. %s\n", n[order[i]], order[i], first[order[i]] }'
  } >"$logs.summary"
  echo $((crashes + hangs + ooms + leaks)) >"$logs.status"
  echo "fuzz: $t done, $execs executions, $((crashes + hangs + ooms + leaks)) findings"
}

echo "fuzz: ${targets[*]}: $minutes min each, $jobs at once"
mkdir -p "$build/logs"
rm -f "$build"/logs/*.summary "$build"/logs/*.status
running=0
for t in "${targets[@]}"; do
  if ((running >= jobs)); then
    wait -n || true
    running=$((running - 1))
  fi
  fuzz_target "$t" &
  running=$((running + 1))
done
wait

printf '\n%-20s %12s %8s %8s %8s %8s %6s %6s %6s\n' target executions edges features corpus crashes hangs ooms leaks
status=0
for t in "${targets[@]}"; do
  cat "$build/logs/$t.summary" 2>/dev/null || echo "$t: stopped early (see $build/logs/$t/)"
  if [[ $(cat "$build/logs/$t.status" 2>/dev/null || echo 1) != 0 ]]; then status=1; fi
done
echo "findings: fuzz/findings/<target>/ (each input with its report as <input>.log)"
exit $status
