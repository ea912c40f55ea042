#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (ASan and UBSan on) into ./build-fuzz (or
# $KELVADON_FUZZ_BUILD_DIR), writes each target's seed corpus, and runs the targets.
#
#   scripts/fuzz.sh [SECONDS] [TARGET...]
#
# Each target runs for SECONDS (default 600) or until it has done $KELVADON_FUZZ_RUNS
# executions (default 10000000), whichever comes first; at most $KELVADON_FUZZ_JOBS
# (default 6) run at once; all of them run when none is named. The
# corpus grows in build-fuzz/corpus/<target>/, a finding is written to
# build-fuzz/findings/<target>/ and the log of each run to build-fuzz/logs/<target>.log.
# Exits non-zero when any target found something.
set -euo pipefail
# shellcheck source-path=SCRIPTDIR source=common.sh
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

bash "$repo/scripts/setup.sh" fuzz
seconds=${1:-600}
shift || true
runs=${KELVADON_FUZZ_RUNS:-10000000}
parallel=${KELVADON_FUZZ_JOBS:-6}
out=${KELVADON_FUZZ_BUILD_DIR:-$repo/build-fuzz}

CC=clang CXX=clang++ cmake -S "$repo" -B "$out" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKELVADON_FUZZ=ON -DKELVADON_TESTS=OFF "${cmake_extra[@]}"
cmake --build "$out" -j "$jobs"

targets=("$@")
if ((${#targets[@]} == 0)); then
  mapfile -t targets < <(cd "$repo/tests/fuzz" && ls fuzz_*.cpp | sed 's/\.cpp$//')
fi
"$out/fuzz_seeds" "$out/seeds"
mkdir -p "$out/logs"

export ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
run_one() {
  local target=$1
  mkdir -p "$out/corpus/$target" "$out/findings/$target"
  "$out/$target" -max_total_time="$seconds" -runs="$runs" -max_len=65536 -timeout=10 \
    -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$out/findings/$target/" \
    "$out/corpus/$target" "$out/seeds/$target" >"$out/logs/$target.log" 2>&1
}

failed=()
pids=()
names=()
for target in "${targets[@]}"; do
  while (($(jobs -rp | wc -l) >= parallel)); do wait -n || true; done
  run_one "$target" &
  pids+=($!)
  names+=("$target")
done
for i in "${!pids[@]}"; do
  if ! wait "${pids[$i]}"; then failed+=("${names[$i]}"); fi
done

for target in "${targets[@]}"; do
  execs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$out/logs/$target.log" | grep -o '[0-9]*$' || echo '?')
  printf 'fuzz: %-14s %12s executions\n' "$target" "$execs"
done
if ((${#failed[@]} > 0)); then
  echo "fuzz: findings in ${failed[*]} (see $out/findings and $out/logs)" >&2
  exit 1
fi
echo "fuzz: no findings"
