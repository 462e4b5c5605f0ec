#!/usr/bin/env bash
# Development PKI maker, on top of orvex-pki (the same CA tool that a
# deployment uses). ECDSA P-256 keys by default, for fast handshakes; set
# ORVEX_PKI_KEY=rsa for RSA 2048.
#
#   make-pki.sh init DIR
#       DIR/ca/                         the development CA (orvex-pki init; key unencrypted, dev only)
#       DIR/ca/ca.crt                   its certificate
#       DIR/server/server.crt           server leaf + CA certificate
#       DIR/server/serverkey.pem        server key, encrypted under a generated pass phrase
#       DIR/settings.env                the settings, mode 0600 (pass phrases, shared key)
#       DIR/secrets/*                   the same secrets one per file, mode 0600, for NAME_FILE
#   make-pki.sh client DIR NAME [OPTIONS]
#       DIR/clients/NAME/client.crt, clientkey.pem (encrypted), ca.crt
#       --plain-key        leave the client key unencrypted
#       --server-only      extendedKeyUsage serverAuth instead of clientAuth
#       --self-signed      not issued by the CA
#       --expired          validity ended yesterday
#       --not-yet-valid    validity starts tomorrow
#       --ca CADIR         sign with another CA (made by: make-pki.sh ca CADIR)
#       --cn TEXT          the subject's common name instead of NAME: any UTF-8
#                          text but NUL, at most 64 characters (with --plain-key
#                          and --ca only)
#   make-pki.sh server DIR OUTDIR [--san SANS] [--name NAME] [--client-auth] [--plain-key] [--ca CADIR]
#       another server certificate, signed by DIR's CA (or CADIR's), into
#       OUTDIR (default SANS "IP:127.0.0.1,DNS:localhost", NAME localhost);
#       --client-auth for clientAuth as well (a node's link to NATS, a NATS
#       route), --plain-key for an unencrypted key
#   make-pki.sh ca CADIR
#       a CA of its own in CADIR (orvex-pki init; ca.crt)
#   make-pki.sh revoke DIR NAME / make-pki.sh crl DIR [orvex-pki crl options]
#       orvex-pki revoke / crl on DIR's CA (the CRL goes to DIR/ca/crl.pem)
#
# Nothing secret is printed.
set -euo pipefail
umask 077

here=$(cd "$(dirname "$0")" && pwd)
pki() { "$here/orvex-pki" "$@" >/dev/null; }

die() { echo "make-pki: $*" >&2; exit 2; }

write_secret() {  # write_secret FILE VALUE
  printf '%s\n' "$2" > "$1"
  chmod 600 "$1"
}

make_server() {  # make_server DIR OUTDIR SANS [orvex-pki server options]
  local dir=$1 out=$2 sans=$3; shift 3
  pki server "$dir/ca" localhost --san "$sans" --passphrase-file "$dir/secrets/server_passphrase" --out "$out" "$@"
}

cmd_server() {  # cmd_server DIR OUTDIR [OPTIONS]
  local dir=$1 out=$2; shift 2
  local sans="IP:127.0.0.1,DNS:localhost" name=localhost cadir="$dir/ca" opts=()
  local keyopt=(--passphrase-file "$dir/secrets/server_passphrase")
  while [[ $# -gt 0 ]]; do
    case "$1" in
      --san) [[ $# -ge 2 ]] || die "--san needs a value"; sans=$2; shift ;;
      --name) [[ $# -ge 2 ]] || die "--name needs a value"; name=$2; shift ;;
      --ca) [[ $# -ge 2 ]] || die "--ca needs a value"; cadir=$2; shift ;;
      --client-auth) opts+=(--client-auth) ;;
      --plain-key) keyopt=(--no-passphrase) ;;
      *) die "unknown option $1" ;;
    esac
    shift
  done
  pki server "$cadir" "$name" --san "$sans" "${keyopt[@]}" "${opts[@]}" --out "$out"
  # The CA that its holder trusts for its peers is always DIR's.
  cp "$dir/ca/ca.crt" "$out/ca.crt"
}

cmd_init() {
  local dir=$1
  mkdir -p "$dir"/{secrets,clients}
  [[ -f "$dir/ca/ca.crt" ]] || pki init "$dir/ca" --no-passphrase --cn "ORVEX Development CA"
  [[ -f "$dir/secrets/server_passphrase" ]] || write_secret "$dir/secrets/server_passphrase" "$(openssl rand -hex 16)"
  [[ -f "$dir/secrets/client_passphrase" ]] || write_secret "$dir/secrets/client_passphrase" "$(openssl rand -hex 16)"
  [[ -f "$dir/secrets/shared_key" ]] || write_secret "$dir/secrets/shared_key" "$(openssl rand -hex 16)"
  make_server "$dir" "$dir/server" "IP:127.0.0.1,DNS:localhost"
  {
    echo "# ORVEX development settings (secrets: keep this file private)"
    echo "ORVEX_SERVER_PASSPHRASE=$(head -n1 "$dir/secrets/server_passphrase")"
    echo "ORVEX_CLIENT_PASSPHRASE=$(head -n1 "$dir/secrets/client_passphrase")"
    echo "ORVEX_SHARED_KEY=$(head -n1 "$dir/secrets/shared_key")"
  } > "$dir/settings.env"
  chmod 600 "$dir/settings.env"
}

# client_with_cn CADIR OUTDIR CN PLAIN PASSFILE: a client certificate whose
# common name is any text. orvex-pki names a certificate after its holder
# (letters, digits, _ . -), so this one is signed by the CA's key directly,
# outside the CA's database: it is for tests of what a certificate may hold.
client_with_cn() {
  local cadir=$1 out=$2 cn=$3 plain=$4 passfile=$5 tmp
  local enc=(-aes-256-cbc -pass "file:$passfile") passin=(-passin "file:$passfile")
  [[ $plain -eq 1 ]] && { enc=(); passin=(); }
  tmp=$(mktemp -d)
  openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 "${enc[@]}" -out "$out/clientkey.pem" 2>/dev/null
  # In a subject a backslash and '/' would be read as an escape and the
  # start of the next attribute: both are escaped, so the text stays whole.
  local subj=${cn//\\/\\\\}
  subj="/CN=${subj//\//\\/}"
  openssl req -new -utf8 -key "$out/clientkey.pem" "${passin[@]}" -subj "$subj" -out "$tmp/req.csr" 2>/dev/null ||
    { rm -rf "$tmp"; die "--cn: not a common name openssl takes (at most 64 characters)"; }
  printf 'basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=clientAuth\n' > "$tmp/ext"
  openssl x509 -req -in "$tmp/req.csr" -CA "$cadir/ca.crt" -CAkey "$cadir/private/ca.key" \
    -set_serial "0x$(openssl rand -hex 8)" -sha256 -days 825 -extfile "$tmp/ext" -out "$out/client.crt" 2>/dev/null
  rm -rf "$tmp"
}

cmd_client() {
  local dir=$1 name=$2; shift 2
  [[ "$name" =~ ^[A-Za-z0-9_.-]+$ ]] || die "client name must be letters, digits, _ . -"
  [[ -f "$dir/ca/index.txt" ]] || die "$dir/ca is not an orvex-pki CA (made by an older make-pki.sh?): remove $dir and run init again"
  local plain=0 serverOnly=0 self=0 cadir="$dir/ca" dates=() cn=""
  while [[ $# -gt 0 ]]; do
    case "$1" in
      --plain-key) plain=1 ;;
      --server-only) serverOnly=1 ;;
      --self-signed) self=1 ;;
      --expired) dates=(--not-before "$(date -u -d '-30 days' +%Y%m%d%H%M%SZ)" --not-after "$(date -u -d '-1 day' +%Y%m%d%H%M%SZ)") ;;
      --not-yet-valid) dates=(--not-before "$(date -u -d '+1 day' +%Y%m%d%H%M%SZ)" --not-after "$(date -u -d '+30 days' +%Y%m%d%H%M%SZ)") ;;
      --ca) shift; cadir=$1 ;;
      --cn) [[ $# -ge 2 ]] || die "--cn needs a text"; shift; cn=$1 ;;
      *) die "unknown option $1" ;;
    esac
    shift
  done
  local out="$dir/clients/$name"
  local keyopt=(--passphrase-file "$dir/secrets/client_passphrase")
  [[ $plain -eq 1 ]] && keyopt=(--no-passphrase)
  mkdir -p "$out"
  if [[ -n "$cn" ]]; then
    [[ $self -eq 0 && $serverOnly -eq 0 && ${#dates[@]} -eq 0 ]] || die "--cn goes with --plain-key and --ca only"
    client_with_cn "$cadir" "$out" "$cn" "$plain" "$dir/secrets/client_passphrase"
  elif [[ $self -eq 1 ]]; then
    # Not issued by any CA: a key and a certificate signed by itself.
    local passin=(-passin "file:$dir/secrets/client_passphrase") enc=(-aes-256-cbc -pass "file:$dir/secrets/client_passphrase")
    [[ $plain -eq 1 ]] && { passin=(); enc=(); }
    openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 "${enc[@]}" -out "$out/clientkey.pem" 2>/dev/null
    openssl req -new -x509 -key "$out/clientkey.pem" "${passin[@]}" -subj "/CN=$name" -days 825 \
      -extensions v3 -config <(printf '[req]\ndistinguished_name=dn\n[dn]\n[v3]\nbasicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=clientAuth\n') \
      -out "$out/client.crt" 2>/dev/null
  elif [[ $serverOnly -eq 1 ]]; then
    pki server "$cadir" "$name" --san "DNS:$name" "${keyopt[@]}" "${dates[@]}" --out "$out"
    mv "$out/server.crt" "$out/client.crt"
    mv "$out/serverkey.pem" "$out/clientkey.pem"
  else
    pki client "$cadir" "$name" "${keyopt[@]}" "${dates[@]}" --out "$out"
  fi
  # The CA that the client trusts for the server is always DIR's.
  cp "$dir/ca/ca.crt" "$out/ca.crt"
}

case "${1:-}" in
  init) [[ $# -eq 2 ]] || die "usage: make-pki.sh init DIR"; cmd_init "$2" ;;
  client) [[ $# -ge 3 ]] || die "usage: make-pki.sh client DIR NAME [OPTIONS]"; shift; cmd_client "$@" ;;
  server) [[ $# -ge 3 ]] || die "usage: make-pki.sh server DIR OUTDIR [OPTIONS]"; shift; cmd_server "$@" ;;
  ca) [[ $# -eq 2 ]] || die "usage: make-pki.sh ca CADIR"; pki init "$2" --no-passphrase --cn "Other Test CA" ;;
  revoke) [[ $# -eq 3 ]] || die "usage: make-pki.sh revoke DIR NAME"; pki revoke "$2/ca" "$3" ;;
  crl) [[ $# -ge 2 ]] || die "usage: make-pki.sh crl DIR [OPTIONS]"; dir=$2; shift 2; pki crl "$dir/ca" "$@" ;;
  *) die "usage: make-pki.sh init|client|server|ca|revoke|crl ..." ;;
esac
