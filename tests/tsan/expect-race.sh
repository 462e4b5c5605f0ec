#!/usr/bin/env bash
# expect-race.sh PROGRAM SUPPRESSIONS: runs the ThreadSanitizer canary with
# the given suppression file and passes only if ThreadSanitizer reports a
# data race with a frame inside OpenSSL's libraries. Any TSAN_OPTIONS of the
# caller are replaced: the canary must see exactly the project's file.
set -uo pipefail
program=$1 supp=$2
[[ -f "$supp" ]] || { echo "expect-race: no suppression file $supp" >&2; exit 1; }
out=$(TSAN_OPTIONS="suppressions=$supp:halt_on_error=1:exitcode=66" \
      "$program" 2>&1)
rc=$?
printf '%s\n' "$out"
if ! grep -q 'WARNING: ThreadSanitizer: data race' <<<"$out"; then
  echo "expect-race: FAIL: no data race reported (exit $rc); a suppression in $supp hides" \
       "SSL_read racing SSL_write on one SSL object" >&2
  exit 1
fi
if ! grep -qE 'libssl\.so|libcrypto\.so' <<<"$out"; then
  echo "expect-race: FAIL: a race was reported, but not inside OpenSSL's libraries" >&2
  exit 1
fi
echo "expect-race: ok: ThreadSanitizer saw the unlocked use of one SSL object (exit $rc)"
