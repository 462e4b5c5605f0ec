#!/usr/bin/env bash
# The long variants of the fault and load tests (./run.sh soak): kills mid-call
# 100 times, 5000 connect/disconnect cycles, 5000 random records per client,
# 49 pairs streaming 5000 packets each way, a longer stopped-reader flood.
# Each is bounded in count and time and stops by itself. Builds build/ if
# needed, then prints the reliability report with the soak figures.
#
#   scripts/soak.sh [--build-dir DIR] [GTEST_FILTER]
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=build
if [[ "${1:-}" == "--build-dir" ]]; then build_dir=$2; shift 2; fi
filter=${1:-'Reliability*'}

cmake -S . -B "$build_dir" >/dev/null
cmake --build "$build_dir" -j "$(nproc)" --target reliability_test server client >/dev/null
ORVEX_SOAK=1 "$build_dir/bin/reliability_test" --gtest_filter="$filter"
ORVEX_REPORT_BUILD=$build_dir ./scripts/reliability-report.sh
