#!/usr/bin/env bash
# Prints the reliability report: the figures that the reliability tests, the
# fuzz runs and the TLS scan wrote under build/reliability/, and the count of
# sanitizer reports in the ASan+UBSan and TSan test logs. Run at the end of
# ./test.sh; reads only, never fails the run by itself unless nothing at all
# was recorded.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${ORVEX_REPORT_BUILD:-build}
dir=$build_dir/reliability

echo "Reliability report ($dir)"
shown=0
section() {  # section TITLE GLOB...
  local title=$1; shift
  local f any=0
  for f in "$@"; do
    [[ -f "$f" ]] || continue
    [[ $any -eq 0 ]] && echo "  $title"
    any=1
    sed 's/^/    /' "$f"
    shown=$((shown + 1))
  done
}
# The figures the tests write (recordFigure in tests/integration), in this
# order; a figure not named here is listed after them, so none goes missing.
known=(kill_mid_call stopped_reader connect_cycles slow_handshakes garbage_records
       certificate_matrix relay_streams logins_and_calls)
tests=() soak=() short=()
for name in "${known[@]}"; do tests+=("$dir/$name.txt"); done
for f in "$dir"/*.txt; do
  name=$(basename "$f" .txt)
  case "$name" in
    fuzz_*_soak) ;;
    fuzz_*) short+=("$f") ;;
    *_soak) soak+=("$f") ;;
    tls_scan) ;;
    *) [[ " ${known[*]} " == *" $name "* ]] || tests+=("$f") ;;
  esac
done
section "fault and load tests (short variants, ctest):" "${tests[@]}"
section "fault and load tests (long variants, ./run.sh soak):" "${soak[@]}"
section "fuzzing (scripts/fuzz.sh; executions, per second, edges covered):" "${short[@]}"
soaked=("$dir"/fuzz_*_soak.txt)
if [[ -f "${soaked[0]}" ]]; then
  section "fuzzing soak (./run.sh soak; new inputs merged into fuzz/corpus/):" "${soaked[@]}"
else
  # No soak in this run: the last one, committed with the corpus it grew.
  section "fuzzing soak (the last ./run.sh soak, fuzz/soak-figures.txt):" fuzz/soak-figures.txt
fi
section "TLS scan:" "$dir"/tls_scan.txt

echo "  sanitizers:"
for b in build-asan:"ASan+UBSan" build-tsan:"TSan"; do
  d=${b%%:*} name=${b#*:}
  log=$d/Testing/Temporary/LastTest.log
  if [[ ! -f "$log" ]]; then
    echo "    $name: not run"
    continue
  fi
  # The TSan canary's race is meant to be reported: its output is left out.
  reports=$(awk '/^[0-9]+\/[0-9]+ Testing: /{canary = ($3 == "tsan_ssl_race_canary")} !canary' "$log" \
    | grep -c -E '(ERROR: AddressSanitizer|ERROR: LeakSanitizer|runtime error:|WARNING: ThreadSanitizer)' || true)
  tests=$(grep -c -E '^[0-9]+/[0-9]+ Test:' "$log" || true)
  echo "    $name: $reports sanitizer reports in the test log of $d ($tests tests logged)"
  if [[ $d == build-tsan ]]; then
    if grep -q '^expect-race: ok' "$log"; then
      echo "    TSan canary (one SSL object, SSL_write against SSL_read, no lock): the race was reported"
    else
      echo "    TSan canary: NOT reported (see tsan_ssl_race_canary in $log)"
    fi
  fi
done
[[ $shown -gt 0 ]] || { echo "  (no figures recorded)"; exit 1; }
