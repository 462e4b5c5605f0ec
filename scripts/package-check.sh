#!/usr/bin/env bash
# Builds the Debian packages from a clean copy of the tree (./run.sh package)
# and checks them:
#   - lintian reports no errors (warnings and notes are shown);
#   - each package holds exactly the files listed below;
#   - the unit passes systemd-analyze verify, in a root made of the
#     unpacked package (nothing is installed on this machine);
#   - the exposure score that systemd-analyze security --offline=true
#     prints is at most 2.0 (the number is read: its exit status is not
#     reliable on systemd 252).
#
#   scripts/package-check.sh            build, then check
#   scripts/package-check.sh --no-build check what dist/ holds
# DEB_BUILD_OPTIONS passes through to the build (nocheck skips its ctest).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

max_exposure=2.0
build=1
[[ "${1:-}" == "--no-build" ]] && build=0

fail() { echo "package-check: FAIL: $*" >&2; exit 1; }

if [[ $build -eq 1 ]]; then
  start=$(date +%s)
  ./run.sh package > build-package.log 2>&1 || { tail -50 build-package.log >&2; fail "the package build failed (build-package.log)"; }
  echo "package-check: packages built in $(( $(date +%s) - start )) s (log: build-package.log)"
fi

version=$(dpkg-parsechangelog -l debian/changelog -S Version)
arch=$(dpkg --print-architecture)
server_deb="dist/orvex-server_${version}_${arch}.deb"
client_deb="dist/orvex-client_${version}_${arch}.deb"
pki_deb="dist/orvex-pki_${version}_all.deb"
changes="dist/orvex_${version}_${arch}.changes"
for f in "$server_deb" "$client_deb" "$pki_deb" "$changes"; do [[ -f "$f" ]] || fail "$f is missing"; done

# lintian: no errors.
lintian_out=$(lintian --fail-on none --display-info "$changes" 2>/dev/null || true)
[[ -n "$lintian_out" ]] && printf '%s\n' "$lintian_out"
if grep -q '^E: ' <<<"$lintian_out"; then fail "lintian reports errors"; fi
echo "package-check: lintian: $(grep -c '^E: ' <<<"$lintian_out" || true) errors, $(grep -c '^W: ' <<<"$lintian_out" || true) warnings, $(grep -c '^[IN]: ' <<<"$lintian_out" || true) notes"

# The files of each package (directories and the generated doc files aside).
files_of() { dpkg-deb -c "$1" | awk '$1 !~ /^d/ { sub(/^\.\//, "", $6); print $6 }' | grep -v '^usr/share/doc/' | sort; }
expect_files() {  # expect_files DEB FILE...
  local deb=$1; shift
  local want got
  want=$(printf '%s\n' "$@" | sort)
  got=$(files_of "$deb")
  if [[ "$want" != "$got" ]]; then
    diff <(echo "$want") <(echo "$got") >&2 || true
    fail "$deb: unexpected file list (< expected, > found)"
  fi
}
expect_files "$server_deb" \
  etc/orvex/server.env \
  lib/systemd/system/orvex-server.service \
  usr/lib/sysusers.d/orvex-server.conf \
  usr/sbin/orvex-server \
  usr/share/man/man8/orvex-server.8.gz
# The CA machine needs this one alone.
expect_files "$pki_deb" \
  lib/systemd/system/orvex-pki-crl@.service \
  lib/systemd/system/orvex-pki-crl@.timer \
  usr/bin/orvex-pki \
  usr/share/man/man1/orvex-pki.1.gz
expect_files "$client_deb" \
  usr/bin/orvex-client \
  usr/share/man/man1/orvex-client.1.gz
# The service user is made at installation, before the unit is set up.
dpkg-deb -I "$server_deb" postinst | grep -q 'systemd-sysusers' || fail "the postinst does not create the service user"
# An upgrade restarts a running service, and only a removal stops it; the
# first installation starts nothing (the unit is not enabled, and
# deb-systemd-invoke leaves a disabled unit alone). scripts/deploy-check.sh
# shows all three on a booted system.
dpkg-deb -I "$server_deb" postinst | grep -q "_dh_action=restart" ||
  fail "the postinst does not restart the service after an upgrade"
prerm=$(dpkg-deb -I "$server_deb" prerm 2>/dev/null || true)
if grep -q "deb-systemd-invoke stop" <<<"$prerm" && ! grep -q '"$1" = remove' <<<"$prerm"; then
  fail "the prerm stops the service at an upgrade (it is restarted after instead)"
fi
echo "package-check: file lists as expected"

# systemd-analyze verify in a root of the unpacked server package, with the
# system units and /bin/kill (for ExecReload=) it refers to.
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
dpkg-deb -x "$server_deb" "$tmp/root"
dpkg-deb -x "$pki_deb" "$tmp/root"
mkdir -p "$tmp/root/bin"
cp /bin/kill "$tmp/root/bin/kill"
for unit in /lib/systemd/system/*.target /lib/systemd/system/*.slice; do
  [[ -e "$tmp/root/lib/systemd/system/$(basename "$unit")" ]] || cp "$unit" "$tmp/root/lib/systemd/system/"
done
unit=/lib/systemd/system/orvex-server.service
# The CRL timer's template with a CA directory as its instance.
mkdir -p "$tmp/root/root/orvex-ca"
touch "$tmp/root/root/orvex-ca/openssl.cnf"
pki_units=("/lib/systemd/system/orvex-pki-crl@$(systemd-escape --path /root/orvex-ca).timer"
  "/lib/systemd/system/orvex-pki-crl@$(systemd-escape --path /root/orvex-ca).service")
verify_out=$(MANPATH="$tmp/root/usr/share/man" systemd-analyze verify --root="$tmp/root" "$unit" "${pki_units[@]}" 2>&1) ||
  { printf '%s\n' "$verify_out" >&2; fail "systemd-analyze verify"; }
# It reports unknown keys and the like without failing: any word is a fault.
[[ -z "$verify_out" ]] || { printf '%s\n' "$verify_out" >&2; fail "systemd-analyze verify reports problems"; }
echo "package-check: systemd-analyze verify: clean"

security_out=$(systemd-analyze security --offline=true --root="$tmp/root" orvex-server.service 2>&1 || true)
score=$(sed -n 's/.*Overall exposure level for orvex-server.service: \([0-9][0-9.]*\).*/\1/p' <<<"$security_out")
[[ -n "$score" ]] || { printf '%s\n' "$security_out" >&2; fail "no exposure score in the output of systemd-analyze security"; }
awk -v s="$score" -v m="$max_exposure" 'BEGIN { exit !(s + 0 <= m + 0) }' ||
  { printf '%s\n' "$security_out" | grep '✗' >&2; fail "exposure score $score is above $max_exposure"; }
echo "package-check: exposure score $score (at most $max_exposure)"
echo "package-check: OK"
