#!/usr/bin/env bash
# Builds everything and runs every test through ctest; exits non-zero on any
# failure. On a fresh Debian 12 machine it first installs what is missing.
set -euo pipefail
cd "$(dirname "$0")"

./scripts/install-deps.sh

jobs=$(nproc)
werror=OFF
[[ -n "${CI:-}" ]] && werror=ON

build() {  # build DIR [CMAKE ARGS...]
  local dir=$1; shift
  cmake -S . -B "$dir" -DORVEX_WERROR="$werror" "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
}

build build
ctest --test-dir build --output-on-failure -j "$jobs" --timeout 600
