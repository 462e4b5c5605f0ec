#!/usr/bin/env bash
# Builds everything and runs every test through ctest; exits non-zero on any
# failure. On a fresh Debian 12 machine it first installs what is missing.
#
#   ./test.sh            the normal build, then a clang build that checks the
#                        lock annotations, the AddressSanitizer+UBSan and
#                        ThreadSanitizer builds, the format check, the fuzz
#                        replay and bounded fuzz runs, the TLS scan, the
#                        package check and the Debian deployment on a booted
#                        root (what CI runs)
#   ./test.sh --fast     the normal build and its tests only
set -euo pipefail
cd "$(dirname "$0")"
root=$(pwd)

./scripts/install-deps.sh

jobs=$(nproc)
werror=OFF
[[ -n "${CI:-}" ]] && werror=ON
fast=0
[[ "${1:-}" == "--fast" ]] && fast=1

stage() { printf '\n==== %s ====\n' "$*"; }

build() {  # build DIR [CMAKE ARGS...]
  local dir=$1; shift
  cmake -S . -B "$dir" -DORVEX_WERROR="$werror" "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
}

run_ctest() {  # run_ctest DIR [CTEST ARGS...]
  local dir=$1; shift
  ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 900 "$@"
}

stage "build and test"
build build
run_ctest build

if [[ $fast -eq 1 ]]; then exit 0; fi

stage "clang with -Wthread-safety"
# Warnings are errors here on every machine: a field used without the lock
# that guards it must fail the build, not scroll past. Building is the check;
# the tests already ran in the normal build.
CC=clang CXX=clang++ build build-clang -DORVEX_WERROR=ON

stage "AddressSanitizer + UndefinedBehaviorSanitizer"
build build-asan -DORVEX_SANITIZE=address -DCMAKE_BUILD_TYPE=Debug
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  run_ctest build-asan

stage "ThreadSanitizer"
build build-tsan -DORVEX_SANITIZE=thread -DCMAKE_BUILD_TYPE=Debug
# Only named OpenSSL-internal reports, each with its reason, may be suppressed
# (tests/tsan.supp); the canary test fails if the file hides two threads on
# one SSL object.
TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$root/tests/tsan.supp" \
  run_ctest build-tsan

for extra in scripts/format-check.sh scripts/layering-check.sh scripts/fuzz.sh scripts/tls-scan.sh scripts/reliability-report.sh scripts/package-check.sh \
  scripts/deploy-check.sh; do
  if [[ -x "$extra" ]]; then
    stage "$extra"
    "./$extra"
  fi
done
