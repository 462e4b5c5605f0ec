#!/usr/bin/env bash
# Development PKI maker (openssl command line). ECDSA P-256 keys by default,
# for fast handshakes; set ORVEX_PKI_KEY=rsa for RSA 2048.
#
#   make-pki.sh init DIR
#       DIR/ca/ca.crt, ca.key           the development CA (key unencrypted, dev only)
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
#       --cn TEXT          the subject's common name (default NAME), taken as
#                          UTF-8; any bytes but NUL, at most 64 characters
#   make-pki.sh server DIR OUTDIR [--san SANS]
#       another server certificate, signed by DIR's CA, into OUTDIR
#       (default SANS "IP:127.0.0.1,DNS:localhost")
#   make-pki.sh ca CADIR
#       a CA of its own in CADIR (ca.crt, ca.key)
#
# Nothing secret is printed.
set -euo pipefail
umask 077

die() { echo "make-pki: $*" >&2; exit 2; }

genkey() {  # genkey OUT [PASSFILE]
  local out=$1 pass=${2:-}
  local args=()
  if [[ "${ORVEX_PKI_KEY:-ec}" == "rsa" ]]; then
    args=(-algorithm RSA -pkeyopt rsa_keygen_bits:2048)
  else
    args=(-algorithm EC -pkeyopt ec_paramgen_curve:P-256)
  fi
  if [[ -n "$pass" ]]; then
    openssl genpkey "${args[@]}" -aes-256-cbc -pass "file:$pass" -out "$out" 2>/dev/null
  else
    openssl genpkey "${args[@]}" -out "$out" 2>/dev/null
  fi
}

make_ca() {  # make_ca CADIR SUBJECT
  local dir=$1 subj=$2
  mkdir -p "$dir"
  genkey "$dir/ca.key"
  openssl req -new -x509 -key "$dir/ca.key" -sha256 -days 3650 -subj "$subj" \
    -addext "basicConstraints=critical,CA:TRUE" \
    -addext "keyUsage=critical,keyCertSign,cRLSign" \
    -out "$dir/ca.crt" 2>/dev/null
  chmod 644 "$dir/ca.crt"
}

# sign CADIR CSR OUT EXTFILE [STARTDATE ENDDATE]
# With dates it uses 'openssl ca', which can set them (x509 -req cannot).
sign() {
  local cadir=$1 csr=$2 out=$3 ext=$4 start=${5:-} end=${6:-}
  if [[ -z "$start" ]]; then
    openssl x509 -req -in "$csr" -CA "$cadir/ca.crt" -CAkey "$cadir/ca.key" \
      -CAcreateserial -sha256 -days 825 -extfile "$ext" -out "$out" 2>/dev/null
  else
    local db; db=$(mktemp -d)
    : > "$db/index.txt"
    openssl rand -hex 8 > "$db/serial"
    cat > "$db/ca.cnf" <<CNF
[ ca ]
default_ca = dev
[ dev ]
database = $db/index.txt
serial = $db/serial
new_certs_dir = $db
default_md = sha256
policy = any
unique_subject = no
copy_extensions = none
[ any ]
commonName = supplied
CNF
    openssl ca -batch -config "$db/ca.cnf" -cert "$cadir/ca.crt" -keyfile "$cadir/ca.key" \
      -in "$csr" -out "$out" -startdate "$start" -enddate "$end" -notext \
      -extfile "$ext" >/dev/null 2>&1
    rm -rf "$db"
  fi
  chmod 644 "$out"
}

write_secret() {  # write_secret FILE VALUE
  printf '%s\n' "$2" > "$1"
  chmod 600 "$1"
}

cmd_init() {
  local dir=$1
  mkdir -p "$dir"/{ca,server,secrets,clients}
  make_ca "$dir/ca" "/CN=ORVEX Development CA"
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

make_server() {  # make_server DIR OUTDIR SANS
  local dir=$1 out=$2 sans=$3 tmp
  mkdir -p "$out"
  tmp=$(mktemp -d)
  genkey "$out/serverkey.pem" "$dir/secrets/server_passphrase"
  openssl req -new -key "$out/serverkey.pem" -passin "file:$dir/secrets/server_passphrase" \
    -subj "/CN=localhost" -out "$tmp/server.csr" 2>/dev/null
  cat > "$tmp/ext" <<EXT
basicConstraints=critical,CA:FALSE
keyUsage=critical,digitalSignature,keyEncipherment
extendedKeyUsage=serverAuth
subjectAltName=$sans
EXT
  sign "$dir/ca" "$tmp/server.csr" "$tmp/leaf.crt" "$tmp/ext"
  cat "$tmp/leaf.crt" "$dir/ca/ca.crt" > "$out/server.crt"
  chmod 644 "$out/server.crt"
  rm -rf "$tmp"
}

cmd_client() {
  local dir=$1 name=$2; shift 2
  [[ "$name" =~ ^[A-Za-z0-9_.-]+$ ]] || die "client name must be letters, digits, _ . -"
  local plain=0 eku=clientAuth self=0 start="" end="" cadir="$dir/ca" cn=$name
  while [[ $# -gt 0 ]]; do
    case "$1" in
      --plain-key) plain=1 ;;
      --server-only) eku=serverAuth ;;
      --self-signed) self=1 ;;
      --expired) start=$(date -u -d '-30 days' +%Y%m%d%H%M%SZ); end=$(date -u -d '-1 day' +%Y%m%d%H%M%SZ) ;;
      --not-yet-valid) start=$(date -u -d '+1 day' +%Y%m%d%H%M%SZ); end=$(date -u -d '+30 days' +%Y%m%d%H%M%SZ) ;;
      --ca) shift; cadir=$1 ;;
      --cn) [[ $# -ge 2 ]] || die "--cn needs a text"; shift; cn=$1 ;;
      *) die "unknown option $1" ;;
    esac
    shift
  done
  local out="$dir/clients/$name" tmp
  mkdir -p "$out"
  tmp=$(mktemp -d)
  if [[ $plain -eq 1 ]]; then
    genkey "$out/clientkey.pem"
  else
    genkey "$out/clientkey.pem" "$dir/secrets/client_passphrase"
  fi
  local passin=(-passin "file:$dir/secrets/client_passphrase")
  [[ $plain -eq 1 ]] && passin=()
  # In a subject, a backslash and '/' would be read as an escape and the start of
  # the next attribute: both are escaped, so the text stays whole.
  local subj=${cn//\\/\\\\}
  subj="/CN=${subj//\//\\/}"
  cat > "$tmp/ext" <<EXT
basicConstraints=critical,CA:FALSE
keyUsage=critical,digitalSignature,keyEncipherment
extendedKeyUsage=$eku
EXT
  if [[ $self -eq 1 ]]; then
    openssl req -new -x509 -utf8 -key "$out/clientkey.pem" "${passin[@]}" -subj "$subj" \
      -days 825 -extensions v3 -config <(printf '[req]\ndistinguished_name=dn\n[dn]\n[v3]\n'; cat "$tmp/ext") \
      -out "$out/client.crt" 2>/dev/null
  else
    openssl req -new -utf8 -key "$out/clientkey.pem" "${passin[@]}" -subj "$subj" \
      -out "$tmp/client.csr" 2>/dev/null
    sign "$cadir" "$tmp/client.csr" "$out/client.crt" "$tmp/ext" "$start" "$end"
  fi
  chmod 644 "$out/client.crt"
  cp "$dir/ca/ca.crt" "$out/ca.crt"
  chmod 644 "$out/ca.crt"
  rm -rf "$tmp"
}

case "${1:-}" in
  init) [[ $# -eq 2 ]] || die "usage: make-pki.sh init DIR"; cmd_init "$2" ;;
  client) [[ $# -ge 3 ]] || die "usage: make-pki.sh client DIR NAME [OPTIONS]"; shift; cmd_client "$@" ;;
  server)
    [[ $# -ge 3 ]] || die "usage: make-pki.sh server DIR OUTDIR [--san SANS]"
    sans="IP:127.0.0.1,DNS:localhost"
    [[ "${4:-}" == "--san" ]] && sans=$5
    make_server "$2" "$3" "$sans" ;;
  ca) [[ $# -eq 2 ]] || die "usage: make-pki.sh ca CADIR"; make_ca "$2" "/CN=Other Test CA" ;;
  *) die "usage: make-pki.sh init|client|server|ca ..." ;;
esac
