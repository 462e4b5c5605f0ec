#!/usr/bin/env bash
# TLS scan of a freshly started server on a free loopback port, once with the
# development PKI's ECDSA keys and once with RSA keys (so that RSA key
# exchange and CBC suites would show if the policy let them through):
#   - nmap ssl-enum-ciphers: only TLSv1.2 and TLSv1.3 offered; every TLS 1.2
#     suite ECDHE with an AEAD cipher (GCM or ChaCha20-Poly1305);
#   - openssl s_client under TLS 1.2 with a client certificate sends 'R': the
#     renegotiation must be refused.
# Prints the verdict, writes it to build/reliability/tls_scan.txt and exits
# non-zero when an assertion fails. Needs nmap and openssl (install-deps.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
server_bin=${ORVEX_SERVER_BIN:-$root/build/bin/server}
[[ -x "$server_bin" ]] || { echo "tls-scan: $server_bin not built" >&2; exit 1; }
server_bin=$(realpath "$server_bin")
report_dir=$root/build/reliability
mkdir -p "$report_dir"

work=$(mktemp -d "${TMPDIR:-/tmp}/orvex-tls-scan.XXXXXX")
server_pid=
cleanup() {
  if [[ -n "$server_pid" ]]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

failures=()
fail() { failures+=("$*"); echo "tls-scan: FAIL: $*" >&2; }

# listening_port PID: the TCP port on which PID listens (from /proc), or nothing.
listening_port() {
  local pid=$1 ino hex
  for ino in $(ls -l "/proc/$pid/fd" 2>/dev/null | sed -n 's/.*socket:\[\([0-9]*\)\].*/\1/p'); do
    hex=$(awk -v ino="$ino" '$10 == ino && $4 == "0A" { split($2, a, ":"); print a[2] }' /proc/net/tcp)
    if [[ -n "$hex" ]]; then echo $((16#$hex)); return; fi
  done
}

scan() {  # scan KEYTYPE
  local kind=$1 dir=$work/$1 port= out
  ORVEX_PKI_KEY=$kind ./scripts/make-pki.sh init "$dir/pki" >/dev/null
  ORVEX_PKI_KEY=$kind ./scripts/make-pki.sh client "$dir/pki" scanner >/dev/null
  mkdir -p "$dir/srv"
  cp "$dir/pki/server/server.crt" "$dir/pki/server/serverkey.pem" "$dir/srv/"
  # Port 0: the system picks a free port; it is read back from /proc.
  (cd "$dir/srv" && ORVEX_SERVER_PASSPHRASE_FILE="$dir/pki/secrets/server_passphrase" \
     exec "$server_bin" 0 >stdout.txt 2>stderr.txt) &
  server_pid=$!
  for _ in $(seq 1 200); do
    port=$(listening_port "$server_pid")
    [[ -n "$port" ]] && break
    sleep 0.05
  done
  if [[ -z "$port" ]]; then fail "$kind: the server did not start"; return; fi

  out=$dir/nmap.txt
  nmap -Pn -n -p "$port" --script ssl-enum-ciphers 127.0.0.1 >"$out" 2>&1 || true
  local versions
  versions=$(sed -n 's/^|   \(\(SSL\|TLS\)v[0-9.]*\):.*/\1/p' "$out" | sort -u | tr '\n' ' ')
  if [[ "$versions" != "TLSv1.2 TLSv1.3 " ]]; then
    fail "$kind: versions offered: '${versions}' (want TLSv1.2 TLSv1.3 only)"
  fi
  # The TLS 1.2 section's suites.
  local suites12 bad
  suites12=$(awk '/^\|   TLSv1.2:/ {s=1; next} /^\|   [A-Z]/ {s=0} s && /TLS_/ {print $2}' "$out")
  [[ -z "$suites12" ]] && fail "$kind: no TLS 1.2 suite found in the scan"
  bad=$(grep -v -E '^TLS_ECDHE_(ECDSA|RSA)_WITH_.*(_GCM_|CHACHA20_POLY1305)' <<<"$suites12" || true)
  [[ -n "$bad" ]] && fail "$kind: TLS 1.2 suites that are not ECDHE+AEAD: $(tr '\n' ' ' <<<"$bad")"

  # Renegotiation under TLS 1.2: the control connection without 'R' must
  # succeed, or the refusal below would prove nothing.
  local c=$dir/pki/clients/scanner
  local s_client=(openssl s_client -connect "127.0.0.1:$port" -tls1_2 -cert "$c/client.crt"
                  -key "$c/clientkey.pem" -pass "file:$dir/pki/secrets/client_passphrase"
                  -CAfile "$c/ca.crt" -verify_return_error)
  if ! (sleep 0.3) | timeout 20 "${s_client[@]}" >"$dir/control.txt" 2>&1 ||
     ! grep -q 'Verify return code: 0 (ok)' "$dir/control.txt"; then
    fail "$kind: TLS 1.2 connection with a client certificate failed"
  fi
  local rc=0
  (sleep 0.5; printf 'R\n'; sleep 1) | timeout 20 "${s_client[@]}" >"$dir/reneg.txt" 2>&1 || rc=$?
  if ! grep -q '^RENEGOTIATING' "$dir/reneg.txt"; then
    fail "$kind: the renegotiation was not attempted"
  elif [[ $rc -eq 0 ]] || ! grep -q 'no renegotiation' "$dir/reneg.txt"; then
    fail "$kind: the server did not refuse renegotiation"
  fi

  echo "tls-scan ($kind keys): versions ${versions}; TLS 1.2 suites: $(tr '\n' ' ' <<<"$suites12")"
  kill "$server_pid" 2>/dev/null || true
  wait "$server_pid" 2>/dev/null || true
  server_pid=
}

scan ec
scan rsa

if [[ ${#failures[@]} -eq 0 ]]; then
  verdict="tls scan: PASS (only TLS 1.2 and 1.3; TLS 1.2 only ECDHE with AEAD; renegotiation refused; ECDSA and RSA keys)"
else
  verdict="tls scan: FAIL (${failures[*]})"
fi
echo "$verdict" | tee "$report_dir/tls_scan.txt"
[[ ${#failures[@]} -eq 0 ]]
