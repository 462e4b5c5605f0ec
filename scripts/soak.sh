#!/usr/bin/env bash
# The long runs (./run.sh soak):
#  - the long variants of the fault and load tests: kills mid-call 100 times,
#    5000 connect/disconnect cycles, 5000 random records per client, 49 pairs
#    streaming 5000 packets each way, a longer stopped-reader flood;
#  - every fuzz target for 30 minutes (side by side, one per core), growing
#    its corpus under build-fuzz/corpus/, then merging the inputs that add
#    coverage into the committed corpus fuzz/corpus/<target> that ctest
#    replays, and writing the figures to fuzz/soak-figures.txt (commit both).
# Each is bounded in count and time and stops by itself. Builds what it needs,
# then prints the reliability report with the soak figures.
#
#   scripts/soak.sh [--build-dir DIR] [--tests-only | --fuzz-only] [GTEST_FILTER]
#   ORVEX_SOAK_FUZZ_SECONDS   per fuzz target (default 1800)
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=build
tests=1
fuzz=1
while [[ $# -gt 0 ]]; do
  case "$1" in
    --build-dir) build_dir=$2; shift 2 ;;
    --tests-only) fuzz=0; shift ;;
    --fuzz-only) tests=0; shift ;;
    *) break ;;
  esac
done
filter=${1:-'Reliability*'}

status=0
if [[ $tests -eq 1 ]]; then
  cmake -S . -B "$build_dir" >/dev/null
  cmake --build "$build_dir" -j "$(nproc)" --target reliability_test server client >/dev/null
  ORVEX_SOAK=1 "$build_dir/bin/reliability_test" --gtest_filter="$filter" || status=1
fi
if [[ $fuzz -eq 1 ]]; then
  seconds=${ORVEX_SOAK_FUZZ_SECONDS:-1800}
  if ORVEX_REPORT_BUILD=$build_dir ./scripts/fuzz.sh --seconds "$seconds" --merge --label soak; then
    # The figures go with the corpus they grew (commit both), so that the
    # report of every later run, CI's included, shows the last soak.
    {
      echo "soak of $(date -u +%F), commit $(git rev-parse --short HEAD 2>/dev/null || echo unknown), $seconds s per target:"
      cat "$build_dir"/reliability/fuzz_*_soak.txt
    } >fuzz/soak-figures.txt
  else
    status=1
  fi
fi
ORVEX_REPORT_BUILD=$build_dir ./scripts/reliability-report.sh || status=1
exit $status
