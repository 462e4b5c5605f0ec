#!/usr/bin/env bash
# Shows that the bench fails a run that loses or corrupts a packet: for each
# fault that the baseline forwarder can inject (a record dropped, a bit
# flipped, a record sent twice, two records swapped) a short relay load must
# end with status 1 and "intact 0"; the same load without a fault must pass.
#
#   bench/fault-check.sh --build-dir DIR
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
[[ "${1:-}" == "--build-dir" && -n "${2:-}" ]] || { echo "usage: bench/fault-check.sh --build-dir DIR" >&2; exit 2; }
bin=$(cd "$2" && pwd)/bin

tmp=$(mktemp -d "${TMPDIR:-/tmp}/orvex-faultcheck.XXXXXX")
pid=0
cleanup() {
  if [[ $pid -ne 0 ]]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$tmp"
}
trap cleanup EXIT
"$root/scripts/make-pki.sh" init "$tmp/pki" >/dev/null
"$root/scripts/make-pki.sh" client "$tmp/pki" bench >/dev/null
mkdir -p "$tmp/fwd"
cp "$tmp/pki/server/server.crt" "$tmp/pki/server/serverkey.pem" "$tmp/fwd/"

status=0
for fault in none drop flip dup swap; do
  args=()
  [[ $fault != none ]] && args=(--fault "$fault")
  (cd "$tmp/fwd" && ORVEX_SERVER_PASSPHRASE_FILE="$tmp/pki/secrets/server_passphrase" \
     exec "$bin/orvex_baseline" "${args[@]}" >"$tmp/fwd/output-$fault.log" 2>&1) &
  pid=$!
  port=$("$bin/orvex_loadgen" port --pid "$pid" --timeout 20)
  rc=0
  out=$(cd "$tmp/pki/clients/bench" && ORVEX_CLIENT_PASSPHRASE_FILE="$tmp/pki/secrets/client_passphrase" \
        ORVEX_CA_FILE=ca.crt "$bin/orvex_loadgen" relay --target baseline --port "$port" --pairs 1 \
        --workers 1 --warmup 0.1 --measure 0.3 --drain 1 2>/dev/null) || rc=$?
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  pid=0
  summary=$(grep -E '^(lost|corrupt|duplicate|out_of_order|intact) ' <<<"$out" | tr '\n' ' ')
  if [[ $fault == none ]]; then
    want_rc=0; want_intact="intact 1"
  else
    want_rc=1; want_intact="intact 0"
  fi
  if [[ $rc -eq $want_rc ]] && grep -q "^$want_intact\$" <<<"$out"; then
    echo "fault-check: $fault: status $rc as expected ($summary)"
  else
    echo "fault-check: $fault: status $rc, expected $want_rc ($summary)" >&2
    status=1
  fi
done
exit $status
