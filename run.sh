#!/usr/bin/env bash
# ./run.sh [PORT]          the server in the foreground in dev/server (port 5000 by default)
# ./run.sh client NAME     a client in dev/NAME with a development certificate for NAME
#                          (ORVEX_TRACE=off unless set: the quiet screen, traces in dev/NAME/client.log)
# ./run.sh demo            tmux: the server and two quiet clients (alice, bob) side by side
# ./run.sh bench [--quick] the benchmark (Release build), see bench/README.md
# ./run.sh soak            the long fault and load tests, then 30 min of fuzzing per target
# ./run.sh package         the Debian packages (dpkg-buildpackage) from a clean copy, into dist/
# The development PKI and settings are made under dev/ on first use.
set -euo pipefail
cd "$(dirname "$0")"
root=$(pwd)

./scripts/install-deps.sh

build_dir=build
ensure_build() {
  if [[ ! -x "$build_dir/bin/server" || ! -x "$build_dir/bin/client" ]] || [[ -n "$(find CMakeLists.txt protocol server client -newer "$build_dir/bin/server" -print -quit 2>/dev/null)" ]]; then
    cmake -S . -B "$build_dir" >/dev/null
    cmake --build "$build_dir" -j "$(nproc)" --target server client >/dev/null
  fi
}

ensure_pki() {
  if [[ ! -f dev/pki/settings.env ]]; then
    mkdir -p dev
    ./scripts/make-pki.sh init dev/pki
    echo "run.sh: made the development PKI and settings in dev/pki (settings.env, mode 0600)" >&2
  fi
  mkdir -p dev/server
  cp dev/pki/server/server.crt dev/pki/server/serverkey.pem dev/server/
}

ensure_client() {  # ensure_client NAME
  local name=$1
  [[ "$name" =~ ^[A-Za-z0-9_.-]+$ ]] || { echo "run.sh: client name must be letters, digits, _ . -" >&2; exit 2; }
  [[ "$name" != "server" && "$name" != "pki" ]] || { echo "run.sh: '$name' is reserved" >&2; exit 2; }
  if [[ ! -f "dev/pki/clients/$name/client.crt" ]]; then
    ./scripts/make-pki.sh client dev/pki "$name"
  fi
  mkdir -p "dev/$name"
  cp "dev/pki/clients/$name/"{client.crt,clientkey.pem,ca.crt} "dev/$name/"
}

run_server() {
  ensure_build; ensure_pki
  cd dev/server
  ORVEX_SERVER_PASSPHRASE_FILE="$root/dev/pki/secrets/server_passphrase" \
    exec "$root/$build_dir/bin/server" "$@"
}

run_client() {
  local name=${1:?usage: ./run.sh client NAME}
  ensure_build; ensure_pki; ensure_client "$name"
  cd "dev/$name"
  # Current clients call each other authenticated; the shared key is only
  # for the migration mode, when asked for (ORVEX_E2E=preferred).
  local shared=()
  if [[ "${ORVEX_E2E:-}" == "preferred" ]]; then
    shared=(ORVEX_SHARED_KEY_FILE="$root/dev/pki/secrets/shared_key")
  fi
  exec env "${shared[@]}" \
    ORVEX_CLIENT_PASSPHRASE_FILE="$root/dev/pki/secrets/client_passphrase" \
    ORVEX_CA_FILE=ca.crt \
    ORVEX_SERVER_HOST="${ORVEX_SERVER_HOST:-127.0.0.1}" \
    ORVEX_SERVER_PORT="${ORVEX_SERVER_PORT:-5000}" \
    ORVEX_TRACE="${ORVEX_TRACE:-off}" \
    "$root/$build_dir/bin/client"
}

run_demo() {
  ensure_build; ensure_pki; ensure_client alice; ensure_client bob
  local s=orvex-demo
  if tmux has-session -t "$s" 2>/dev/null; then exec tmux attach -t "$s"; fi
  # The panes get the caller's ORVEX_TRACE, if any, rather than whatever the
  # tmux server's environment holds; without it the clients are quiet and
  # the server traces every packet (it shows only ciphertext).
  local trace="env -u ORVEX_TRACE "
  if [[ -n "${ORVEX_TRACE:-}" ]]; then trace="ORVEX_TRACE=$(printf '%q' "$ORVEX_TRACE") "; fi
  local client_end="echo \"client ended with status \$?\"; read -r -p 'Enter to close'"
  tmux new-session -d -s "$s" -x 240 -y 60 "$trace$root/run.sh 5000; read -r -p 'server ended, Enter to close'"
  tmux split-window -h -t "$s" "sleep 1; $trace$root/run.sh client alice; $client_end"
  tmux split-window -v -t "$s" "sleep 1; $trace$root/run.sh client bob; $client_end"
  tmux select-layout -t "$s" main-vertical
  if [[ -t 1 ]]; then exec tmux attach -t "$s"; fi
  echo "run.sh: tmux session $s started; attach with: tmux attach -t $s"
}

# run_package: dpkg-buildpackage -us -uc -b in a clean copy of the tree (in
# a git work tree the files git tracks or would track; in an unpacked
# tarball everything but build output), so the packages never pick up a
# local build; the results go to dist/. DEB_BUILD_OPTIONS passes through
# (nocheck skips ctest; parallel=N sets the jobs, else one per core).
run_package() {
  pkg_tmp=$(mktemp -d)
  trap 'rm -rf "$pkg_tmp"' EXIT
  local tmp=$pkg_tmp
  mkdir -p "$tmp/orvex" dist
  if command -v git >/dev/null && git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    git ls-files -z --cached --others --exclude-standard | while IFS= read -r -d '' f; do
      [[ -e "$f" ]] && printf '%s\0' "$f"
    done | tar --null -T - -cf - | tar -xf - -C "$tmp/orvex"
  else
    tar --exclude='./build*' --exclude=./dist --exclude=./dev --exclude=./.git -cf - . | tar -xf - -C "$tmp/orvex"
  fi
  local jobs=()
  [[ " ${DEB_BUILD_OPTIONS:-} " == *" parallel="* ]] || jobs=(-j"$(nproc)")
  (cd "$tmp/orvex" && dpkg-buildpackage -us -uc -b "${jobs[@]}")
  rm -f dist/orvex*.deb dist/orvex*.buildinfo dist/orvex*.changes
  cp "$tmp"/orvex*.deb "$tmp"/orvex*.buildinfo "$tmp"/orvex*.changes dist/
  echo "run.sh: packages in dist/:" >&2
  ls -1 dist/ >&2
}

case "${1:-}" in
  package) run_package ;;
  client) shift; run_client "$@" ;;
  demo) run_demo ;;
  bench) shift; exec ./bench/run-bench.sh "$@" ;;
  soak) shift; exec ./scripts/soak.sh "$@" ;;
  ""|[0-9]*) run_server "$@" ;;
  *) echo "usage: ./run.sh [PORT] | client NAME | demo | bench [--quick] | soak | package" >&2; exit 2 ;;
esac
