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
#            --only conference only the conferences (figure 11), full or --quick
#            --only cluster    only the nodes of a cluster (figure 12), full or --quick
#            --out DIR         where the JSON goes (full: bench/results; quick and --only: the temp dir)
#            --workers N       load generator threads (default: its cores, 1 to 8)
#            --rounds N        rounds of a full run (default 3)
#            --trace-off       also measure the server with ORVEX_TRACE=off, as rows of their own
#            --no-pin          do not pin the targets and the generator to cores of their own
#            --keep            keep the temp directory (logs of every process)
# With taskset present and 4 cores or more, each target runs on the first
# half of the allowed cores (7 of 15) and the load generator on the rest, so
# that the two never compete for a core; figures of both targets meet the same
# split.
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
rounds=""
trace_off=0
pin=1
only=""
usage="usage: bench/run-bench.sh [--quick] [--build-dir DIR] [--only conference|cluster] [--out DIR] [--workers N] [--rounds N] [--trace-off] [--no-pin] [--keep]"
while [[ $# -gt 0 ]]; do
  case "$1" in
    --quick) quick=1 ;;
    --build-dir) build_dir=${2:?}; shift ;;
    --only) only=${2:?}; shift ;;
    --out) out_dir=${2:?}; shift ;;
    --workers) workers=${2:?}; shift ;;
    --rounds) rounds=${2:?}; shift ;;
    --trace-off) trace_off=1 ;;
    --no-pin) pin=0 ;;
    --keep) keep=1 ;;
    *) echo "$usage" >&2; exit 2 ;;
  esac
  shift
done
[[ -z "$workers" || "$workers" =~ ^[1-9][0-9]*$ ]] || { echo "$usage" >&2; exit 2; }
[[ -z "$rounds" || "$rounds" =~ ^[1-9][0-9]*$ ]] || { echo "$usage" >&2; exit 2; }
[[ -z "$only" || "$only" == conference || "$only" == cluster ]] || { echo "$usage" >&2; exit 2; }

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
  if grep -q orvex_e2e_bench <<<"$target_list"; then
    targets+=(orvex_e2e_bench)
  fi
  if grep -q orvex_call_bench <<<"$target_list"; then
    targets+=(orvex_call_bench client)
  fi
  if grep -q orvex_conference_bench <<<"$target_list"; then
    targets+=(orvex_conference_bench)
  fi
  if grep -q orvex_nats_rtt <<<"$target_list"; then
    targets+=(orvex_nats_rtt)
  fi
  cmake --build "$build_dir" -j "$(nproc)" --target "${targets[@]}" >/dev/null
fi
build_dir=$(cd "$build_dir" && pwd)
bin=$build_dir/bin
for b in server orvex_loadgen orvex_baseline orvex_bench_report; do
  [[ -x "$bin/$b" ]] || { echo "bench: $bin/$b is missing" >&2; exit 1; }
done
# The cores this process may use, one number each (from a list like 0-6,8).
allowed_cpus=()
IFS=, read -r -a cpu_ranges <<<"$(awk '/^Cpus_allowed_list/ {print $2}' /proc/self/status)"
for r in "${cpu_ranges[@]}"; do
  if [[ $r == *-* ]]; then
    for ((c = ${r%-*}; c <= ${r#*-}; c++)); do allowed_cpus+=("$c"); done
  elif [[ -n $r ]]; then
    allowed_cpus+=("$r")
  fi
done
target_pin=()
gen_pin=()
pinning="none"
gen_cores=$(nproc)
if [[ $pin -eq 1 && ${#allowed_cpus[@]} -ge 4 ]] && command -v taskset >/dev/null; then
  half=$(( ${#allowed_cpus[@]} / 2 ))
  target_cpus=$(IFS=,; echo "${allowed_cpus[*]:0:$half}")
  gen_cpus=$(IFS=,; echo "${allowed_cpus[*]:$half}")
  target_pin=(taskset -c "$target_cpus")
  gen_pin=(taskset -c "$gen_cpus")
  gen_cores=$(( ${#allowed_cpus[@]} - half ))
  pinning="targets on cores $target_cpus, generator on cores $gen_cpus"
fi
if [[ -z "$workers" ]]; then
  if [[ ${#gen_pin[@]} -gt 0 ]]; then workers=$gen_cores; else workers=$(( $(nproc) / 2 )); fi
  (( workers > 8 )) && workers=8
  (( workers < 1 )) && workers=1
fi
loadavg() { cut -d' ' -f1-3 /proc/loadavg; }
loadavg_start=$(loadavg)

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

# start_target server|server_traceoff|baseline|echo: a fresh process in a
# directory of its own (stdout and stderr to a file, as a service's would), on
# a port that the system picks, on the targets' cores; sets target_pid and
# target_port. server_traceoff is the server with ORVEX_TRACE=off (a server
# that does not know the setting ignores it).
start_target() {
  local kind=$1
  run_no=$((run_no + 1))
  local dir=$tmp/run-$run_no-$kind
  target_dir=$dir
  mkdir -p "$dir"
  cp "$tmp/pki/server/server.crt" "$tmp/pki/server/serverkey.pem" "$dir/"
  # The load generator's connections all present one certificate: the
  # server's cap per certificate is lifted to the registry's size.
  local cmd env=()
  case "$kind" in
    server) cmd=("$bin/server" 0); env=(ORVEX_MAX_PER_CERTIFICATE=99) ;;
    server_traceoff) cmd=("$bin/server" 0); env=(ORVEX_MAX_PER_CERTIFICATE=99 ORVEX_TRACE=off) ;;
    # A node of the cluster that start_cluster made: its registry and each
    # certificate's share large enough for the logins spread over the nodes.
    node[1-9]) cmd=("$bin/server" 0); env=(ORVEX_MAX_CLIENTS=$cluster_max ORVEX_MAX_PER_CERTIFICATE=$cluster_max
                 ORVEX_CLUSTER_URL="$nats_url" ORVEX_NODE_NAME="$kind") ;;
    baseline) cmd=("$bin/orvex_baseline") ;;
    echo) cmd=("$bin/orvex_baseline" --echo) ;;
  esac
  (cd "$dir" && exec env ORVEX_SERVER_PASSPHRASE_FILE="$tmp/pki/secrets/server_passphrase" "${env[@]}" \
     "${target_pin[@]}" "${cmd[@]}" >"$dir/output.log" 2>&1) &
  target_pid=$!
  started+=("$target_pid")
  target_port=$("$bin/orvex_loadgen" port --pid "$target_pid" --timeout 20) || {
    # The directory goes with the run: say here what the process said.
    echo "bench: $kind did not start listening; the end of its output:" >&2
    tail -n 40 "$dir/output.log" >&2
    exit 1; }
}

# stop_process PID DIR: ends one process that this script started, by its
# pid, and looks at its output.
stop_process() {
  local pid=$1 dir=$2
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  # In a sanitizer build a report of the target fails the run like a lost packet.
  if grep -q -E "ERROR: (Address|Leak)Sanitizer|WARNING: ThreadSanitizer|runtime error:" "$dir/output.log"; then
    echo "bench: sanitizer report in $dir/output.log" >&2
    failed=1
  fi
  local keep_pids=() p
  for p in "${started[@]}"; do [[ "$p" != "$pid" ]] && keep_pids+=("$p"); done
  started=("${keep_pids[@]+"${keep_pids[@]}"}")
}

stop_target() { stop_process "$target_pid" "$target_dir"; }

# A cluster (figure 12): one nats-server and nodes node1..nodeN joined
# through it, every one a fresh process on the targets' cores.
nats_pid=0
nats_dir=""
nats_url=""
node_pids=()
node_dirs=()
node_ports=()
cluster_max=1200

# start_nats: JetStream on, its store in its own directory, loopback only,
# on a port that the system picks (-p -1), read back from /proc.
start_nats() {
  run_no=$((run_no + 1))
  nats_dir=$tmp/run-$run_no-nats
  mkdir -p "$nats_dir"
  (cd "$nats_dir" && exec "${target_pin[@]}" "$nats_bin" -js -a 127.0.0.1 -p -1 -sd "$nats_dir/store" \
     >"$nats_dir/output.log" 2>&1) &
  nats_pid=$!
  started+=("$nats_pid")
  local port
  port=$("$bin/orvex_loadgen" port --pid "$nats_pid" --timeout 20) || {
    echo "bench: nats-server did not start listening; the end of its output:" >&2
    tail -n 40 "$nats_dir/output.log" >&2
    exit 1; }
  nats_url=nats://127.0.0.1:$port
}

# start_cluster N: the nats-server and N nodes, each one waited for until
# its log says it joined, as the cluster's tests do.
start_cluster() {
  start_nats
  node_pids=(); node_dirs=(); node_ports=()
  local n i
  for ((n = 1; n <= $1; n++)); do
    start_target "node$n"
    node_pids+=("$target_pid"); node_dirs+=("$target_dir"); node_ports+=("$target_port")
    for ((i = 0; i < 400; i++)); do
      grep -q "joined in epoch" "$target_dir/Log.txt" 2>/dev/null && break
      sleep 0.05
    done
    if ! grep -q "joined in epoch" "$target_dir/Log.txt" 2>/dev/null; then
      echo "bench: node$n did not join the cluster; the end of its log:" >&2
      tail -n 40 "$target_dir/Log.txt" "$target_dir/output.log" >&2 || true
      exit 1
    fi
  done
}

stop_cluster() {
  local i
  for ((i = ${#node_pids[@]} - 1; i >= 0; i--)); do stop_process "${node_pids[$i]}" "${node_dirs[$i]}"; done
  node_pids=(); node_dirs=(); node_ports=()
  stop_process "$nats_pid" "$nats_dir"
}

# load PREFIX SUBCOMMAND ARGS...: runs the load generator against the
# running target and files its figures under PREFIX.
load() {
  local prefix=$1; shift
  local out rc=0
  out=$(cd "$client_dir" && ORVEX_CLIENT_PASSPHRASE_FILE="$tmp/pki/secrets/client_passphrase" \
        ORVEX_CA_FILE=ca.crt "${gen_pin[@]}" "$bin/orvex_loadgen" "$@" --port "$target_port") || rc=$?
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
  rounds=1; ks=(1 2); measure=0.5; warmup=0.2; lat_pairs=2; lat_measure=0.5; count_window=0.4
  idle_clients=4; settle=0.3; setup_conns=10; setup_reg=4; reps=1; calls=1; call_lines=100
  login_clients=4; login_measure=0.5; many_conns=8; many_reg=4
  conf_reps=1; conf_steady=0.5; conf_check=1
  cluster_pairs=2; cluster_logins=60; rtt_count=200
else
  rounds=${rounds:-3}; ks=(1 8 49); measure=3; warmup=0.5; lat_pairs=49; lat_measure=4; count_window=1.2
  idle_clients=98; settle=1; setup_conns=200; setup_reg=98; reps=7; calls=7; call_lines=2000
  login_clients=64; login_measure=3; many_conns=512; many_reg=98
  conf_reps=7; conf_steady=3; conf_check=5
  cluster_pairs=8; cluster_logins=1000; rtt_count=2000
fi
# --only: that figure alone (figure 11 in one pass, figure 12 in its rounds).
main_rounds=$rounds
[[ -n "$only" ]] && main_rounds=0
[[ "$only" == conference ]] && rounds=0
targets=(baseline server)
[[ $trace_off -eq 1 ]] && targets+=(server_traceoff)

# gen_target KIND: what the load generator speaks to that target.
gen_target() { if [[ $1 == baseline ]]; then echo baseline; else echo server; fi; }

# Each round runs every load on every target, one right after the other (the
# order turned by one every round), so that all meet the same machine; a
# figure is the median of its rounds.
for ((round = 1; round <= main_rounds; round++)); do
  order=()
  for ((i = 0; i < ${#targets[@]}; i++)); do
    order+=("${targets[$(( (i + round - 1) % ${#targets[@]} ))]}")
  done
  echo "bench: round $round of $main_rounds (load average $(loadavg))" >&2
  # Figures 1 and 2: saturated relay, a fresh process per K (the registry
  # takes at most 99 clients in a server's life); after the timed window,
  # a window of its own in which perf counts the target's system calls.
  for k in "${ks[@]}"; do
    for t in "${order[@]}"; do
      start_target "$t"
      load "fig1.k$k.$t" relay --target "$(gen_target "$t")" --pid "$target_pid" --pairs "$k" --workers "$workers" \
        --warmup "$warmup" --measure "$measure" --syscall-window "$count_window"
      stop_target
    done
  done
  # Figures 2 and 3: moderate paced load, 200 packets/s per sender.
  for t in "${order[@]}"; do
    start_target "$t"
    load "fig3.$t" relay --target "$(gen_target "$t")" --pid "$target_pid" --pairs "$lat_pairs" --workers "$workers" \
      --rate 200 --warmup "$warmup" --measure "$lat_measure" --syscall-window "$count_window"
    stop_target
  done
  # Figure 4: idle registered clients.
  for t in "${order[@]}"; do
    start_target "$t"
    load "fig4.$t" idle --target "$(gen_target "$t")" --pid "$target_pid" --clients "$idle_clients" --settle "$settle"
    stop_target
  done
  # Figure 5: connection set-up, one fresh connection after another.
  for t in "${order[@]}"; do
    if [[ $t == baseline ]]; then start_target echo; else start_target "$t"; fi
    load "fig5.$t" setup --target "$(gen_target "$t")" --connections "$setup_conns" --registering "$setup_reg"
    stop_target
  done
  # Figure 9: logins per second with many clients connecting at once.
  for t in "${order[@]}"; do
    if [[ $t == baseline ]]; then start_target echo; else start_target "$t"; fi
    load "fig9.$t" logins --target "$(gen_target "$t")" --pid "$target_pid" --clients "$login_clients" \
      --warmup "$warmup" --measure "$login_measure"
    stop_target
  done
  # Figure 10: memory with many connections (the server's connection cap).
  for t in "${order[@]}"; do
    start_target "$t"
    load "fig10.$t" idle --target "$(gen_target "$t")" --pid "$target_pid" --clients "$many_conns" \
      --registering "$many_reg" --settle "$settle"
    stop_target
  done
done

# Figure 6: keystream precompute.
if [[ -z "$only" && -x "$bin/orvex_keystream_bench" ]]; then
  "$bin/orvex_keystream_bench" --reps "$reps" | sed "s/^/fig6./" >>"$metrics" || failed=1
  echo "bench: fig6 done" >&2
fi

# Figure 8: the authenticated call's set-up and CPU per line, against the keystream.
if [[ -z "$only" && -x "$bin/orvex_e2e_bench" ]]; then
  "$root/scripts/make-pki.sh" client "$tmp/pki" bench-peer >/dev/null
  "$bin/orvex_e2e_bench" --pki "$tmp/pki" --caller bench --callee bench-peer --reps $(( reps * 20 )) \
    | sed "s/^/fig8./" >>"$metrics" || failed=1
  echo "bench: fig8 done" >&2
fi

# Figure 8 with the real programs: two client processes through the server,
# from the CALL to the first line shown and the CPU per chat line, per mode.
if [[ -z "$only" && -x "$bin/orvex_call_bench" && -x "$bin/client" ]]; then
  "$root/scripts/make-pki.sh" client "$tmp/pki" bench-caller >/dev/null
  "$root/scripts/make-pki.sh" client "$tmp/pki" bench-callee >/dev/null
  start_target server
  "${gen_pin[@]}" "$bin/orvex_call_bench" --client "$bin/client" --pki "$tmp/pki" --caller bench-caller \
    --callee bench-callee --port "$target_port" --calls "$calls" --lines "$call_lines" \
    | sed "s/^/fig8./" >>"$metrics" || failed=1
  stop_target
  echo "bench: fig8 calls done" >&2
fi

# Figure 11: conferences through the server: every member a thread of the
# bench with a connection, a certificate and a Conference of its own; the
# join of the 8th, the rekey after a leave, the steady state of 8, and the
# lines of 16 members each delivered once and in order (its completeness
# counts with figure 7's).
if [[ "$only" != cluster && -x "$bin/orvex_conference_bench" ]]; then
  for ((m = 1; m <= 16; m++)); do
    "$root/scripts/make-pki.sh" client "$tmp/pki" "$(printf 'bench-m%02d' "$m")" >/dev/null
  done
  start_target server
  conf_rc=0
  conf_out=$("${gen_pin[@]}" "$bin/orvex_conference_bench" --pki "$tmp/pki" --prefix bench-m --port "$target_port" \
    --reps "$conf_reps" --steady-seconds "$conf_steady" --check-seconds "$conf_check") || conf_rc=$?
  [[ -n "$conf_out" ]] && sed "s/^/fig11./" <<<"$conf_out" >>"$metrics"
  if [[ $conf_rc -ne 0 ]]; then
    echo "bench: fig11 FAILED (status $conf_rc)" >&2
    grep -q "^fig11.intact " "$metrics" || echo "fig11.intact 0" >>"$metrics"
    failed=1
  fi
  stop_target
  echo "bench: fig11 done" >&2
elif [[ "$only" == conference ]]; then
  echo "bench: $bin/orvex_conference_bench is missing" >&2
  exit 1
fi

# Figure 12: nodes of a cluster. Each round: NATS's own round trip over the
# cluster's nats-server; the same pairs with the caller on node1 and the
# callee on node2 ("cross") and with both ends on node1 ("same"), saturated
# and then paced as figure 3 is, the order turned every round; then, on a
# fresh cluster of three nodes, the logins spread over them, with every
# node's user list checked. Every load's packets count with figure 7's.
nats_bin=""
for c in "$(command -v nats-server || true)" /usr/sbin/nats-server /usr/bin/nats-server; do
  if [[ -n "$c" && -x "$c" ]]; then nats_bin=$c; break; fi
done
cluster_rounds=0
if [[ -z "$only" || "$only" == cluster ]]; then
  if [[ -n "$nats_bin" && -x "$bin/orvex_nats_rtt" ]]; then
    cluster_rounds=$rounds
  elif [[ "$only" == cluster ]]; then
    echo "bench: figure 12 needs nats-server and $bin/orvex_nats_rtt" >&2
    exit 1
  else
    echo "bench: fig12 skipped: no nats-server or no orvex_nats_rtt in this build" >&2
  fi
fi
for ((round = 1; round <= cluster_rounds; round++)); do
  echo "bench: fig12 round $round of $cluster_rounds (load average $(loadavg))" >&2
  start_cluster 2
  "${gen_pin[@]}" "$bin/orvex_nats_rtt" --url "$nats_url" --count "$rtt_count" \
    | sed "s/^/fig12.nats./" >>"$metrics" || { echo "bench: fig12 NATS round trip FAILED" >&2; failed=1; }
  target_pid=${node_pids[0]}
  target_port=${node_ports[0]}
  cpu_of="node1:${node_pids[0]},node2:${node_pids[1]},nats:$nats_pid"
  placements=(same cross)
  (( round % 2 == 0 )) && placements=(cross same)
  for rate in 0 200; do
    for p in "${placements[@]}"; do
      peer=()
      [[ $p == cross ]] && peer=(--peer-port "${node_ports[1]}")
      if [[ $rate -eq 0 ]]; then
        load "fig12.$p" relay --target server --pid "$target_pid" --pairs "$cluster_pairs" --workers "$workers" \
          --warmup "$warmup" --measure "$measure" --cpu-of "$cpu_of" "${peer[@]}"
      else
        load "fig12.paced_$p" relay --target server --pid "$target_pid" --pairs "$cluster_pairs" \
          --workers "$workers" --rate "$rate" --warmup "$warmup" --measure "$lat_measure" --cpu-of "$cpu_of" "${peer[@]}"
      fi
    done
  done
  stop_cluster
  start_cluster 3
  load "fig12.logins" spread --ports "$(IFS=,; echo "${node_ports[*]}")" --clients "$cluster_logins" \
    --threads "$workers"
  stop_cluster
done

stamp=$(date -u +%Y%m%d-%H%M%S)
{
  echo "meta.date $(date -u +%Y-%m-%dT%H:%M:%SZ)"
  echo "meta.mode $([[ $quick -eq 1 ]] && echo quick || echo full)${only:+ ($only only)}"
  echo "meta.rounds $([[ $only == cluster ]] && echo "$rounds" || echo "$main_rounds")"
  echo "meta.machine $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ *//'), $(nproc) cores, $(awk '/MemTotal/ {printf "%.0f GiB", $2/1048576}' /proc/meminfo), Linux $(uname -r), generator threads $workers"
  echo "meta.openssl $(openssl version | cut -d' ' -f1-2)"
  echo "meta.pinning $pinning"
  echo "meta.login_clients $login_clients"
  echo "meta.many_connections $many_conns"
  echo "meta.cluster_pairs $cluster_pairs"
  echo "meta.cluster_logins $cluster_logins"
  echo "meta.loadavg $loadavg_start at the start, $(loadavg) at the end"
  echo "meta.commit $(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo none)$(git -C "$root" diff --quiet HEAD -- server protocol client bench 2>/dev/null || echo +changes)"
} >>"$metrics"

if [[ -z "$out_dir" ]]; then
  if [[ $quick -eq 1 || -n "$only" ]]; then out_dir=$tmp; else out_dir=$root/bench/results; fi
fi
mkdir -p "$out_dir"
json=$out_dir/bench-$stamp.json
rc=0
"$bin/orvex_bench_report" "$metrics" "$json" | tee "$out_dir/bench-$stamp.txt" || rc=$?
[[ "$out_dir" == "$tmp" && $keep -eq 0 ]] || echo "bench: results in $json" >&2
if [[ $failed -ne 0 || $rc -ne 0 ]]; then
  echo "bench: FAILED: a load did not arrive intact or could not run" >&2
  exit 1
fi
exit 0
