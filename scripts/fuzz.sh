#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, ASan+UBSan, build-fuzz) and runs each
# for a bounded time, the targets side by side. Prints per target the
# executions and crashes, writes them to build/reliability/fuzz_<target>.txt
# for the reliability report, and exits non-zero on any crash.
#
#   scripts/fuzz.sh [--seconds N]    default 60 s per target (ORVEX_FUZZ_SECONDS)
#
# New inputs found go to build-fuzz/corpus/<target> (never into the committed
# seed corpus fuzz/corpus/<target>); crash inputs to build-fuzz/artifacts/.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

seconds=${ORVEX_FUZZ_SECONDS:-60}
if [[ "${1:-}" == "--seconds" ]]; then seconds=$2; fi
targets=(server_packet client_listener e2e_data)
build_dir=$root/build-fuzz
report_dir=$root/build/reliability
mkdir -p "$report_dir"

CC=clang CXX=clang++ cmake -S . -B "$build_dir" -DORVEX_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build_dir" -j "$(nproc)" --target "${targets[@]/#/fuzz_}" >/dev/null

run_one() {  # run_one TARGET: the fuzz run; its output in build-fuzz/fuzz_TARGET.log
  local t=$1 work=$build_dir/corpus/$1 art=$build_dir/artifacts/$1/
  mkdir -p "$work" "$art"
  # -close_fd_mask=1: the handlers' traces would only slow the run down.
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    "$build_dir/bin/fuzz_$t" -max_len=1024 -max_total_time="$seconds" -timeout=20 \
      -rss_limit_mb=4096 -print_final_stats=1 -close_fd_mask=1 -artifact_prefix="$art" \
      "$work" "$root/fuzz/corpus/$t" >"$build_dir/fuzz_$t.log" 2>&1
}

pids=()
for t in "${targets[@]}"; do
  run_one "$t" &
  pids+=($!)
done
status=0
for i in "${!targets[@]}"; do
  t=${targets[$i]}
  rc=0
  wait "${pids[$i]}" || rc=$?
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$build_dir/fuzz_$t.log" | tail -1)
  crashes=$(find "$build_dir/artifacts/$t" -type f | wc -l)
  [[ $rc -ne 0 && $crashes -eq 0 ]] && crashes=1
  printf 'fuzz %-16s %ss: %s executions, %s crashes\n' "$t" "$seconds" "${execs:-0}" "$crashes" \
    | tee "$report_dir/fuzz_$t.txt"
  if [[ $crashes -ne 0 ]]; then
    status=1
    echo "fuzz: $t failed (rc $rc); see $build_dir/fuzz_$t.log and $build_dir/artifacts/$t" >&2
    tail -40 "$build_dir/fuzz_$t.log" >&2
  fi
done
exit $status
