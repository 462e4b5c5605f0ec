#!/usr/bin/env bash
# The benchmark: builds in Release (build-release), makes a fresh development
# PKI in a temp directory, and measures the real server and the baseline
# forwarder under the same loads, one fresh process per load. Prints the
# table and writes the run's JSON (and the table) under bench/results/.
#
#   bench/run-bench.sh                  the full run (three rounds, a few minutes)
#   bench/run-bench.sh --quick          a few seconds of tiny loads: checks that the
#                                       tool works and that every packet arrives
#                                       complete, once and in order; never a speed
#   options: --build-dir DIR   use the binaries of that build instead of building
#            --out DIR         where the JSON goes (full: bench/results; quick: the temp dir)
#            --workers N       load generator threads (default: half the cores, 1 to 8)
#            --keep            keep the temp directory (logs of every process)
# Exit status 0 when every load arrived intact, 1 otherwise, 2 on bad usage.
# Everything runs on 127.0.0.1; every process it starts it stops by its pid.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

quick=0
build_dir=""
out_dir=""
keep=0
workers=""
while [[ $# -gt 0 ]]; do
  case "$1" in
    --quick) quick=1 ;;
    --build-dir) build_dir=${2:?}; shift ;;
    --out) out_dir=${2:?}; shift ;;
    --workers) workers=${2:?}; shift ;;
    --keep) keep=1 ;;
    *) echo "usage: bench/run-bench.sh [--quick] [--build-dir DIR] [--out DIR] [--workers N] [--keep]" >&2; exit 2 ;;
  esac
  shift
done

if [[ -z "$build_dir" ]]; then
  build_dir=$root/build-release
  echo "bench: building in Release ($build_dir)" >&2
  cmake -S "$root" -B "$build_dir" -DCMAKE_BUILD_TYPE=Release >/dev/null
  targets=(server orvex_loadgen orvex_baseline orvex_bench_report)
  # (captured first: grep -q would close the pipe early under pipefail)
  target_list=$(cmake --build "$build_dir" --target help)
  if grep -q orvex_keystream_bench <<<"$target_list"; then
    targets+=(orvex_keystream_bench)
  fi
  cmake --build "$build_dir" -j "$(nproc)" --target "${targets[@]}" >/dev/null
fi
build_dir=$(cd "$build_dir" && pwd)
bin=$build_dir/bin
for b in server orvex_loadgen orvex_baseline orvex_bench_report; do
  [[ -x "$bin/$b" ]] || { echo "bench: $bin/$b is missing" >&2; exit 1; }
done
if [[ -z "$workers" ]]; then
  workers=$(( $(nproc) / 2 ))
  (( workers > 8 )) && workers=8
  (( workers < 1 )) && workers=1
fi

tmp=$(mktemp -d "${TMPDIR:-/tmp}/orvex-bench.XXXXXX")
started=()
cleanup() {
  local pid
  for pid in "${started[@]}"; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  if [[ $keep -eq 1 ]]; then echo "bench: kept $tmp" >&2; else rm -rf "$tmp"; fi
}
trap cleanup EXIT

echo "bench: making a development PKI in $tmp/pki" >&2
"$root/scripts/make-pki.sh" init "$tmp/pki" >/dev/null
"$root/scripts/make-pki.sh" client "$tmp/pki" bench >/dev/null
client_dir=$tmp/pki/clients/bench
metrics=$tmp/metrics.txt
: >"$metrics"
failed=0
run_no=0
target_pid=0
target_port=0
target_dir=""

# start_target server|baseline|echo: a fresh process in a directory of its
# own (stdout and stderr to a file, as a service's would), on a port that the
# system picks; sets target_pid and target_port.
start_target() {
  local kind=$1
  run_no=$((run_no + 1))
  local dir=$tmp/run-$run_no-$kind
  target_dir=$dir
  mkdir -p "$dir"
  cp "$tmp/pki/server/server.crt" "$tmp/pki/server/serverkey.pem" "$dir/"
  local cmd
  case "$kind" in
    server) cmd=("$bin/server" 0) ;;
    baseline) cmd=("$bin/orvex_baseline") ;;
    echo) cmd=("$bin/orvex_baseline" --echo) ;;
  esac
  (cd "$dir" && ORVEX_SERVER_PASSPHRASE_FILE="$tmp/pki/secrets/server_passphrase" exec "${cmd[@]}" >"$dir/output.log" 2>&1) &
  target_pid=$!
  started+=("$target_pid")
  target_port=$("$bin/orvex_loadgen" port --pid "$target_pid" --timeout 20) || {
    # The directory goes with the run: say here what the process said.
    echo "bench: $kind did not start listening; the end of its output:" >&2
    tail -n 40 "$dir/output.log" >&2
    exit 1; }
}

stop_target() {
  kill "$target_pid" 2>/dev/null || true
  wait "$target_pid" 2>/dev/null || true
  # In a sanitizer build a report of the target fails the run like a lost packet.
  if grep -q -E "ERROR: (Address|Leak)Sanitizer|WARNING: ThreadSanitizer|runtime error:" "$target_dir/output.log"; then
    echo "bench: sanitizer report in $target_dir/output.log" >&2
    failed=1
  fi
  local keep_pids=() p
  for p in "${started[@]}"; do [[ "$p" != "$target_pid" ]] && keep_pids+=("$p"); done
  started=("${keep_pids[@]+"${keep_pids[@]}"}")
}

# load PREFIX SUBCOMMAND ARGS...: runs the load generator against the
# running target and files its figures under PREFIX.
load() {
  local prefix=$1; shift
  local out rc=0
  out=$(cd "$client_dir" && ORVEX_CLIENT_PASSPHRASE_FILE="$tmp/pki/secrets/client_passphrase" \
        ORVEX_CA_FILE=ca.crt "$bin/orvex_loadgen" "$@" --port "$target_port") || rc=$?
  sed "s/^/$prefix./" <<<"$out" >>"$metrics"
  if [[ $rc -ne 0 ]]; then
    echo "bench: $prefix FAILED (status $rc)" >&2
    grep -q "^$prefix.intact " "$metrics" || echo "$prefix.intact 0" >>"$metrics"
    failed=1
  fi
  echo "bench: $prefix done" >&2
  return 0
}

if [[ $quick -eq 1 ]]; then
  rounds=1; ks=(1 2); measure=0.5; warmup=0.2; lat_pairs=2; lat_measure=0.5
  idle_clients=4; settle=0.3; setup_conns=10; setup_reg=4; reps=1
else
  rounds=3; ks=(1 8 49); measure=3; warmup=0.5; lat_pairs=49; lat_measure=4
  idle_clients=98; settle=1; setup_conns=200; setup_reg=98; reps=7
fi

# Each round runs every load on both targets, one right after the other (the
# order swapped every round), so that both meet the same machine; a figure is
# the median of its rounds.
for ((round = 1; round <= rounds; round++)); do
  if (( round % 2 == 1 )); then order=(baseline server); else order=(server baseline); fi
  echo "bench: round $round of $rounds" >&2
  # Figures 1 and 2: saturated relay, a fresh process per K (the registry
  # takes at most 99 clients in a server's life).
  for k in "${ks[@]}"; do
    for t in "${order[@]}"; do
      start_target "$t"
      load "fig1.k$k.$t" relay --target "$t" --pid "$target_pid" --pairs "$k" --workers "$workers" \
        --warmup "$warmup" --measure "$measure"
      stop_target
    done
  done
  # Figures 2 and 3: moderate paced load, 200 packets/s per sender.
  for t in "${order[@]}"; do
    start_target "$t"
    load "fig3.$t" relay --target "$t" --pid "$target_pid" --pairs "$lat_pairs" --workers "$workers" \
      --rate 200 --warmup "$warmup" --measure "$lat_measure"
    stop_target
  done
  # Figure 4: idle registered clients.
  for t in "${order[@]}"; do
    start_target "$t"
    load "fig4.$t" idle --target "$t" --pid "$target_pid" --clients "$idle_clients" --settle "$settle"
    stop_target
  done
  # Figure 5: connection set-up, one fresh connection after another.
  for t in "${order[@]}"; do
    if [[ $t == baseline ]]; then start_target echo; else start_target server; fi
    load "fig5.$t" setup --target "$t" --connections "$setup_conns" --registering "$setup_reg"
    stop_target
  done
done

# Figure 6: keystream precompute.
if [[ -x "$bin/orvex_keystream_bench" ]]; then
  "$bin/orvex_keystream_bench" --reps "$reps" | sed "s/^/fig6./" >>"$metrics" || failed=1
  echo "bench: fig6 done" >&2
fi

stamp=$(date -u +%Y%m%d-%H%M%S)
{
  echo "meta.date $(date -u +%Y-%m-%dT%H:%M:%SZ)"
  echo "meta.mode $([[ $quick -eq 1 ]] && echo quick || echo full)"
  echo "meta.rounds $rounds"
  echo "meta.machine $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ *//'), $(nproc) cores, $(awk '/MemTotal/ {printf "%.0f GiB", $2/1048576}' /proc/meminfo), Linux $(uname -r), generator threads $workers"
  echo "meta.openssl $(openssl version | cut -d' ' -f1-2)"
  echo "meta.commit $(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo none)$(git -C "$root" diff --quiet HEAD -- server protocol client bench 2>/dev/null || echo +changes)"
} >>"$metrics"

if [[ -z "$out_dir" ]]; then
  if [[ $quick -eq 1 ]]; then out_dir=$tmp; else out_dir=$root/bench/results; fi
fi
mkdir -p "$out_dir"
json=$out_dir/bench-$stamp.json
rc=0
"$bin/orvex_bench_report" "$metrics" "$json" | tee "$out_dir/bench-$stamp.txt" || rc=$?
[[ $quick -eq 1 && "$out_dir" == "$tmp" ]] || echo "bench: results in $json" >&2
if [[ $failed -ne 0 || $rc -ne 0 ]]; then
  echo "bench: FAILED: a load did not arrive intact or could not run" >&2
  exit 1
fi
exit 0
