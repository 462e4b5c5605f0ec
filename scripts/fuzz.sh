#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, ASan+UBSan, build-fuzz) and runs each
# for a bounded time, the targets side by side, one process per core (see
# below). Prints per target the executions, executions per second, the edges
# covered (libFuzzer's "cov") and the crashes, writes them to
# build/reliability/fuzz_<target>.txt for the reliability report (under
# $ORVEX_REPORT_BUILD, default build), and exits non-zero on any crash.
#
#   scripts/fuzz.sh [--seconds N] [--merge] [--label soak]
#       --seconds N   per target (default 60, or ORVEX_FUZZ_SECONDS)
#       --merge       afterwards, merge the inputs found that add coverage
#                     into the committed corpus fuzz/corpus/<target>
#       --label soak  file the figures as fuzz_<target>_soak.txt
#
# The targets are the fuzz/<target>_fuzz.cpp files. Inputs found go to
# build-fuzz/corpus/<target>, which later runs start from; the committed
# corpus fuzz/corpus/<target> (seeds and merged finds) is what ctest replays
# in every build. Crash inputs go to build-fuzz/artifacts/<target>/.
#
# Depth. In CI's 60 s every target but e2e_faults is to reach 10^6
# executions, with its workers together where the machine has the cores (a
# single process reaches 0.6 to 1 M from the committed corpus, whose soak
# finds are the dearer deep inputs). e2e_faults cannot: a relay fault ends a
# channel for good, so each input needs a handshake of its own (two
# certificate checks and a key exchange, about 3.5 ms, nearly all of an
# input's cost), some 10^4 inputs a minute. In CI it is the replay of its committed corpus (ctest) and this
# short run, which finds only shallow faults; its depth comes from the 30
# minutes of ./run.sh soak, whose finds are merged into the corpus. Its line
# says so.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

seconds=${ORVEX_FUZZ_SECONDS:-60}
merge=0
label=""
while [[ $# -gt 0 ]]; do
  case "$1" in
    --seconds) seconds=$2; shift 2 ;;
    --merge) merge=1; shift ;;
    --label) label=_$2; shift 2 ;;
    *) echo "usage: scripts/fuzz.sh [--seconds N] [--merge] [--label NAME]" >&2; exit 2 ;;
  esac
done
# Targets with a handshake per input: not held to 10^6 executions here.
handshake_per_input=" e2e_faults "
targets=()
for f in fuzz/*_fuzz.cpp; do
  t=${f#fuzz/}
  targets+=("${t%_fuzz.cpp}")
done
build_dir=$root/build-fuzz
report_dir=$root/${ORVEX_REPORT_BUILD:-build}/reliability
mkdir -p "$report_dir"

CC=clang CXX=clang++ cmake -S . -B "$build_dir" -DORVEX_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build_dir" -j "$(nproc)" --target "${targets[@]/#/fuzz_}" >/dev/null

# quarantine_size_mb=16: freed memory is held back for use-after-free checks
# long enough to outlast one input many times over (an input allocates tens
# of KiB), instead of the default 256 MiB, whose cold pages cost each input
# more than the code under test.
fuzz_env=(ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:quarantine_size_mb=16
          UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1)

run_one() {  # run_one TARGET K: worker K's run; its output in build-fuzz/fuzz_TARGET_K.log
  local t=$1 k=$2 work=$build_dir/corpus/$1 art=$build_dir/artifacts/$1/
  mkdir -p "$work" "$art"
  # -close_fd_mask=1: the handlers' traces would only slow the run down.
  # The workers of a target share its working corpus: each writes its finds
  # there and reloads the others' every second (-reload, on by default).
  env "${fuzz_env[@]}" \
    "$build_dir/bin/fuzz_$t" -max_len=1024 -max_total_time="$seconds" -timeout=20 \
      -rss_limit_mb=4096 -print_final_stats=1 -close_fd_mask=1 -artifact_prefix="$art" \
      "$work" "$root/fuzz/corpus/$t" >"$build_dir/fuzz_$t${label}_$k.log" 2>&1
}

# merge_one TARGET: adds to fuzz/corpus/TARGET the inputs of the working
# corpus that cover something it does not; prints how many were added.
merge_one() {
  local t=$1 committed=$root/fuzz/corpus/$1
  local before after
  before=$(find "$committed" -type f | wc -l)
  env "${fuzz_env[@]}" "$build_dir/bin/fuzz_$t" -merge=1 -max_len=1024 -timeout=20 \
    -rss_limit_mb=4096 -close_fd_mask=1 "$committed" "$build_dir/corpus/$t" \
    >"$build_dir/merge_$t.log" 2>&1
  after=$(find "$committed" -type f | wc -l)
  echo $((after - before))
}

# Side by side, one process per core: with more cores than targets each
# target gets as many workers as fit (a corpus grown by soaks reaches deep
# states, whose inputs cost more: a TLS handshake begun, thousands of
# features for libFuzzer to count); with fewer, the targets take turns, so
# that a target's seconds are always whole cores' seconds (on two cores,
# four targets run two by two, one worker each).
slots=$(nproc)
rm -f "$build_dir"/fuzz_*.rc
workers=$((slots / ${#targets[@]}))
[[ $workers -ge 1 ]] || workers=1
for t in "${targets[@]}"; do
  for ((k = 0; k < workers; k++)); do
    while [[ $(jobs -rp | wc -l) -ge $slots ]]; do wait -n || true; done
    ( rc=0; run_one "$t" "$k" || rc=$?; echo "$rc" >"$build_dir/fuzz_$t${label}_$k.rc" ) &
  done
done
wait
status=0
for t in "${targets[@]}"; do
  execs=0 rate=0 edges=0 rc=0 failed=""
  for ((k = 0; k < workers; k++)); do
    log=$build_dir/fuzz_$t${label}_$k.log
    r=$(cat "$build_dir/fuzz_$t${label}_$k.rc" 2>/dev/null || echo 1)
    [[ $r -ne 0 ]] && { rc=$r; failed=$log; }
    e=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
    per=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
    # Edges: the "cov:" of libFuzzer's last status line; the workers share
    # their finds, so the largest is the target's.
    c=$(grep -o 'cov: [0-9]*' "$log" | tail -1 | tr -dc '0-9')
    execs=$((execs + ${e:-0}))
    rate=$((rate + ${per:-0}))
    [[ ${c:-0} -gt $edges ]] && edges=${c:-0}
  done
  crashes=$(find "$build_dir/artifacts/$t" -type f | wc -l)
  [[ $rc -ne 0 && $crashes -eq 0 ]] && crashes=1
  line=$(printf 'fuzz %-16s %ss: %s executions (%s/s; %s process(es), %s/s each), %s edges, %s crashes' \
    "$t" "$seconds" "$execs" "$rate" "$workers" "$((rate / workers))" "$edges" "$crashes")
  if [[ $handshake_per_input == *" $t "* ]]; then
    line+="; a handshake per input: depth from ./run.sh soak"
  fi
  if [[ $crashes -eq 0 && $merge -eq 1 ]]; then
    line+="; $(merge_one "$t") new inputs merged into fuzz/corpus/$t"
  fi
  echo "$line" | tee "$report_dir/fuzz_$t$label.txt"
  if [[ $crashes -ne 0 ]]; then
    status=1
    echo "fuzz: $t failed (rc $rc); see ${failed:-$build_dir/fuzz_$t${label}_0.log} and $build_dir/artifacts/$t" >&2
    tail -40 "${failed:-$build_dir/fuzz_$t${label}_0.log}" >&2
  fi
done
exit $status
