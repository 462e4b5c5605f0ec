#!/usr/bin/env bash
# Runs the README's "Deploying on Debian" on a booted Debian 12: every
# command of its numbered steps, as written, as root in a minimal bookworm
# root that systemd boots (systemd-nspawn -b, a network namespace of its
# own, so nothing leaves it), with the packages of dist/. Around the steps,
# the failures they promise to handle:
#   - the unit of a fresh installation stays stopped, also after a reinstall;
#   - the status command lists two clients in a call; a user outside group
#     orvex cannot open its socket, one in it can;
#   - a restart with clients at the menu, at their list and in a call: the
#     new server serves within 1 s, nothing aborts, the clients end with
#     status 69 within 2 s;
#   - a garbage CRL: systemctl reload fails, the revoked client is still
#     refused and a good one still gets in;
#   - a wrong key path: one start, status 78, one journal line naming the
#     setting and the file; fixed, systemctl restart works at once;
#   - an upgrade (apt-get install --reinstall) keeps the service running.
#
#   scripts/deploy-check.sh     needs dist/ from scripts/package-check.sh
#
# The bookworm root is made once with debootstrap (from Debian's archive)
# into build-deploy/cache/ and copied for each run. Skips, with a line that
# says why, where the machine cannot do it: not root, no debootstrap or
# systemd-nspawn, no archive to make the root from, or a container that
# does not boot.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)
work=$repo/build-deploy
ct=$work/root
began=$(date +%s)

say() { echo "deploy-check: $*"; }
skip() { say "SKIP: $*"; exit 0; }
failures=()
check() {  # check TEXT COMMAND...: records a failure instead of stopping
  local what=$1; shift
  if "$@"; then say "ok: $what"; else say "FAILED: $what"; failures+=("$what"); fi
}

[[ $(id -u) -eq 0 ]] || skip "needs root (debootstrap, systemd-nspawn)"
for tool in debootstrap systemd-nspawn nsenter runuser; do
  command -v "$tool" >/dev/null || skip "$tool is not installed (scripts/install-deps.sh installs it)"
done
version=$(dpkg-parsechangelog -l debian/changelog -S Version)
arch=$(dpkg --print-architecture)
debs=("dist/orvex-server_${version}_${arch}.deb" "dist/orvex-client_${version}_${arch}.deb"
      "dist/orvex-pki_${version}_all.deb")
for d in "${debs[@]}"; do [[ -f "$d" ]] || { say "FAIL: $d is missing (scripts/package-check.sh builds it)"; exit 1; }; done

# The cached root: what the packages need and nothing more (their
# dependencies are installed, so apt needs no network inside).
packages=systemd,systemd-sysv,dbus,openssl,libssl3,libmbedcrypto7,libsystemd0,libnats3.4
cache=$work/cache/bookworm-$(echo "$packages" | sha256sum | cut -c1-12)
if [[ ! -f "$cache/.complete" ]]; then
  rm -rf "$cache"
  mkdir -p "$cache"
  say "making the Debian 12 root once (debootstrap, into $cache)"
  mirror=$(sed -n 's/^URIs: *//p' /etc/apt/sources.list.d/debian.sources 2>/dev/null | head -1)
  debootstrap --variant=minbase --include="$packages" bookworm "$cache" "${mirror:-http://deb.debian.org/debian}" \
    > "$work/debootstrap.log" 2>&1 || { rm -rf "$cache"; skip "debootstrap failed (no archive?): $work/debootstrap.log"; }
  touch "$cache/.complete"
fi

nspawn_pid=""
leader=""
cleanup() {
  if [[ -n "$nspawn_pid" ]] && kill -0 "$nspawn_pid" 2>/dev/null; then
    [[ -n "$leader" ]] && in_ct systemctl poweroff >/dev/null 2>&1 || true
    for _ in $(seq 1 100); do kill -0 "$nspawn_pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$nspawn_pid" 2>/dev/null || true
    wait "$nspawn_pid" 2>/dev/null || true
  fi
}
trap cleanup EXIT

rm -rf "$ct"
cp -a --reflink=auto "$cache" "$ct"
cp "${debs[@]}" "$ct/root/"
# The server's name as the clients know it; the container's own network
# has the loopback interface only.
echo "127.0.0.1 chat.example" >> "$ct/etc/hosts"
mkdir -p "$ct/ci"

in_ct() {  # in_ct COMMAND...: runs in the booted container, as root
  nsenter -t "$leader" -m -u -i -n -p -r -w -- /usr/bin/env -i \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 "$@"
}

boot_started=$(date +%s.%N)
systemd-nspawn -q -D "$ct" -b --keep-unit --register=no --private-network --machine=orvex-deploy-check \
  < /dev/null > "$work/boot.log" 2>&1 &
nspawn_pid=$!
for _ in $(seq 1 100); do
  leader=$(cat "/proc/$nspawn_pid/task/$nspawn_pid/children" 2>/dev/null | awk '{print $1}')
  [[ -n "$leader" ]] && break
  sleep 0.1
done
[[ -n "$leader" ]] || skip "systemd-nspawn did not start a container ($work/boot.log)"
state=""
for _ in $(seq 1 120); do
  state=$(in_ct systemctl is-system-running 2>/dev/null || true)
  [[ "$state" == running || "$state" == degraded ]] && break
  sleep 0.5
done
[[ "$state" == running || "$state" == degraded ]] || skip "the container did not boot (state '$state', $work/boot.log)"
say "booted Debian 12 with systemd in $(awk -v a="$boot_started" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }') s"

# The README's steps: each code block of a numbered step, its lines as
# written (the list's indentation removed), in files stepN-M.sh.
rm -rf "$work/steps"
mkdir -p "$work/steps"
awk -v out="$work/steps" '
  /^## Deploying on Debian/ { on = 1; next }
  /^### / { on = 0 }
  !on { next }
  /^[0-9]+\. \*\*/ { step = $1 + 0; block = 0; code = 0; next }
  /^$/ { next }
  /^       / && step { if (!code) block++; code = 1; print substr($0, 8) >> (out "/step" step "-" block ".sh"); next }
  { code = 0 }
' README.md
ls "$work/steps"/step1-1.sh >/dev/null 2>&1 || { say "FAIL: no steps found in README.md"; exit 1; }

run_step() {  # run_step N M [USER DIR]: one block; root's blocks keep their exports for the next
  local file="step$1-$2.sh" user=${3:-root} dir=${4:-/root}
  [[ -f "$work/steps/$file" ]] || { say "FAIL: README step $1 has no block $2"; exit 1; }
  {
    echo 'set -euo pipefail'
    [[ $user == root ]] && echo '[[ -f /ci/env ]] && . /ci/env'
    echo "cd $dir"
    echo 'set -x'
    cat "$work/steps/$file"
    echo 'set +x'
    [[ $user == root ]] && echo 'export -p > /ci/env'
  } > "$ct/ci/$file"
  chmod 0755 "$ct/ci/$file"
  say "README step $1, block $2 (as $user):"
  sed 's/^/    /' "$work/steps/$file"
  local home=/root
  [[ $user != root ]] && home=/home/$user
  if ! in_ct runuser -u "$user" -- /usr/bin/env HOME="$home" bash "/ci/$file" > "$work/$file.log" 2>&1; then
    sed 's/^/    | /' "$work/$file.log"
    say "the journal's last lines:"
    in_ct journalctl -q -n 15 --no-pager -o cat 2>&1 | sed 's/^/    | /' || true
    say "FAIL: README step $1, block $2 failed"
    exit 1
  fi
  sed 's/^/    | /' "$work/$file.log" | tail -n 15
}
chmod 0755 "$ct/ci"

unit_show() { in_ct systemctl show -p "$1" --value orvex-server; }
journal_since() { in_ct journalctl -q -o cat --no-pager -u orvex-server --since "@$1"; }

# enrol NAME: her certificate as step 5 makes it, and her directory as
# step 5 says: the three files and ~/.orvex-pass.
enrol() {
  local name=$1
  in_ct bash -c "set -e; id $name >/dev/null 2>&1 || useradd -m $name
    [[ -f /root/$name.passphrase ]] || (umask 077; openssl rand -hex 16 > /root/$name.passphrase)
    [[ -d /root/orvex-ca/clients/$name ]] ||
      ORVEX_PKI_CA_PASSPHRASE_FILE=/root/orvex-ca.passphrase orvex-pki client /root/orvex-ca $name \
        --passphrase-file /root/$name.passphrase >/dev/null
    install -d -o $name -g $name -m 0700 /home/$name/orvex
    install -o $name -g $name -m 0600 /root/orvex-ca/clients/$name/* /home/$name/orvex/
    install -o $name -g $name -m 0600 /root/$name.passphrase /home/$name/.orvex-pass"
}
probe_as() {  # probe_as NAME: the exit status of her --probe
  local st=0
  in_ct runuser -u "$1" -- /usr/bin/env HOME="/home/$1" bash -c \
    'cd ~/orvex && ORVEX_SERVER_HOST=chat.example ORVEX_CLIENT_PASSPHRASE_FILE=~/.orvex-pass orvex-client --probe' \
    > "$work/probe-$1.log" 2>&1 || st=$?
  echo "$st"
}

# Real clients on a terminal (script(1) gives each a pseudo-terminal), typed
# to through a FIFO that this script holds open.
declare -A client_pid client_fd
start_client() {  # start_client NAME
  local name=$1 dir=$ct/home/$1/orvex
  rm -f "$dir/in.fifo" "$dir/screen.txt" "$dir/pid"
  mkfifo -m 0600 "$dir/in.fifo"
  in_ct chown "$name:$name" "/home/$name/orvex/in.fifo"
  in_ct runuser -u "$name" -- /usr/bin/env HOME="/home/$name" TERM=dumb bash -c \
    'cd ~/orvex && exec script -qefc "echo \$\$ > pid; ORVEX_SERVER_HOST=chat.example ORVEX_CLIENT_PASSPHRASE_FILE=~/.orvex-pass exec orvex-client" /dev/null < in.fifo > screen.txt 2>&1' &
  client_pid[$name]=$!
  local fd
  exec {fd}> "$dir/in.fifo"
  client_fd[$name]=$fd
}
type_to() { printf '%s\n' "$2" >&"${client_fd[$1]}"; }
wait_for() {  # wait_for SECONDS COMMAND...: true once COMMAND succeeds
  local end; end=$(( $(date +%s%N) + $1 * 1000000000 )); shift
  while (( $(date +%s%N) < end )); do "$@" && return 0; sleep 0.1; done
  return 1
}
status_has() { in_ct orvex-server --status 2>/dev/null | grep -qE "$1"; }
id_of() { in_ct orvex-server --status | awk -v n="$1" '$2 == n && $1 != "-" { print $1; exit }'; }
end_client() {  # end_client NAME: end of input, then the client itself if it is still there
  local name=$1 fd=${client_fd[$1]:-}
  [[ -n "$fd" ]] && exec {fd}>&- || true
  unset "client_fd[$name]"
  wait_for 3 bash -c "! kill -0 ${client_pid[$name]} 2>/dev/null" ||
    in_ct kill "$(cat "$ct/home/$name/orvex/pid")" 2>/dev/null || true
  wait "${client_pid[$name]}" 2>/dev/null || true
}

# The checks run their commands in bash -c.
export -f in_ct probe_as unit_show journal_since
export leader ct work

# 1. Install, and a fresh unit that stays stopped (also through a reinstall).
run_step 1 1
check "a fresh installation leaves the unit disabled and stopped" \
  bash -c "[[ \$(in_ct systemctl is-enabled orvex-server || true) == disabled && \$(in_ct systemctl is-active orvex-server || true) == inactive ]]"
in_ct apt-get install -y -qq --reinstall "/root/$(basename "${debs[0]}")" > "$work/reinstall-stopped.log" 2>&1
check "a reinstall leaves a never-started unit stopped" \
  bash -c "[[ \$(in_ct systemctl is-active orvex-server || true) == inactive ]]"

# 2 to 4: the CA, the files, the check exactly as written, the start.
run_step 2 1
run_step 3 1
check "step 3's check ran before the state directory existed" bash -c "[[ ! -e '$ct/var/lib/orvex/Log.txt' ]]"
run_step 4 1
check "the service runs" bash -c "[[ \$(in_ct systemctl is-active orvex-server) == active ]]"

# 5. Alice as step 5 says, and three more users made the same way.
in_ct useradd -m alice
in_ct install -o alice -g alice -m 0700 -d /home/alice/orvex
run_step 5 1
in_ct bash -c "install -o alice -g alice -m 0600 /root/orvex-ca/clients/alice/* /root/alice.passphrase /home/alice/orvex/"
run_step 5 2 alice /home/alice/orvex
for u in bob carol dave; do enrol "$u"; done
check "a second user's probe succeeds" bash -c "[[ \$(probe_as bob) == 0 ]]"

# Who is connected: a call between two clients, one at the menu, one at
# its list.
start_client bob
type_to bob 1
start_client alice
wait_for 10 status_has ' alice ' || true
bob_id=$(id_of bob)
alice_id=$(id_of alice)
type_to alice 1
sleep 0.5
type_to alice "$bob_id"
wait_for 10 status_has "^$alice_id +alice .*with $bob_id \\(bob\\)" || true
start_client carol
start_client dave
type_to dave 1
wait_for 10 status_has ' dave ' || true
status=$(in_ct orvex-server --status || true)
printf '%s\n' "$status" | sed 's/^/    /'
check "the status lists alice in a call with bob" grep -qE "^$alice_id +alice +[0-9A-F]+ .* UTC +with $bob_id \\(bob\\) since " <<<"$status"
check "the status lists bob in a call with alice" grep -qE "^$bob_id +bob +[0-9A-F]+ .* UTC +with $alice_id \\(alice\\) since " <<<"$status"
check "the status lists carol, not in a call" grep -qE "^[0-9]+ +carol +[0-9A-F]+ .* UTC +-$" <<<"$status"
in_ct useradd -M -G orvex ops
check "a user outside group orvex cannot open the status socket" \
  bash -c "in_ct runuser -u nobody -- orvex-server --status 2>&1 | grep -q 'Permission denied'"
check "a user in group orvex can" bash -c "in_ct runuser -u ops -- orvex-server --status | grep -q ' alice '"

# A restart with all four connected.
restart_at=$(date +%s)
t0=$(date +%s%N)
in_ct systemctl restart orvex-server
served=""
for _ in $(seq 1 50); do
  if [[ $(probe_as bob) == 0 ]]; then served=$(( ($(date +%s%N) - t0) / 1000000 )); break; fi
done
say "restart: serving again ${served:-never} ms after systemctl restart began"
check "a restarted server serves within 1 s" bash -c "[[ -n '$served' && '$served' -le 1000 ]]"
check "nothing aborted at the restart" bash -c \
  "[[ \$(unit_show NRestarts) == 0 ]] && ! journal_since $restart_at | grep -qE 'ABRT|can.t bind|Address already in use'"
for u in alice bob carol dave; do
  st=-1
  if wait_for 2 bash -c "! kill -0 ${client_pid[$u]} 2>/dev/null"; then
    st=0; wait "${client_pid[$u]}" || st=$?
  fi
  check "$u's client (at the $(case $u in alice|bob) echo call;; carol) echo menu;; dave) echo list;; esac)) ended with status 69 within 2 s of the restart (got $st)" \
    test "$st" = 69
  end_client "$u"
done

# 6. Revoke alice and reload, as written; then a garbage CRL.
run_step 6 1
check "the revoked user's probe is refused" bash -c "[[ \$(probe_as alice) != 0 ]]"
cp "$ct/etc/orvex/crl.pem" "$work/crl.good"
printf -- '-----BEGIN X509 CRL-----\ngarbage\n-----END X509 CRL-----\n' > "$ct/etc/orvex/crl.pem"
reload_at=$(date +%s)
st=0; in_ct systemctl reload orvex-server > "$work/reload-garbage.log" 2>&1 || st=$?
check "systemctl reload fails on a garbage CRL (status $st)" test "$st" != 0
check "the journal says why" bash -c "journal_since $reload_at | grep -q 'reload failed: /etc/orvex/crl.pem'"
check "the revoked user is still refused" bash -c "[[ \$(probe_as alice) != 0 ]] && grep -q 'certificate revoked (subject /CN=alice' '$ct/var/lib/orvex/Log.txt'"
check "a good user still gets in" bash -c "[[ \$(probe_as bob) == 0 ]]"
check "the service still runs" bash -c "[[ \$(in_ct systemctl is-active orvex-server) == active ]]"
cp "$work/crl.good" "$ct/etc/orvex/crl.pem"
check "a good CRL reloads again" in_ct systemctl reload orvex-server

# 7. Watch it, as written; the timer's run renews the CRL.
before=$(in_ct openssl crl -in /root/orvex-ca/crl.pem -noout -crlnumber)
run_step 7 1
run_step 7 2
check "the CRL timer is active" bash -c "in_ct systemctl is-active 'orvex-pki-crl@root-orvex\\x2dca.timer' | grep -qx active"
check "the timer's service made a new CRL" bash -c \
  "[[ \$(in_ct openssl crl -in /root/orvex-ca/crl.pem -noout -crlnumber) != '$before' ]]"

# A wrong key path: one start, 78, one line; fixed, restart works.
cp "$ct/etc/orvex/server.env" "$work/server.env.good"
sed -i 's|^ORVEX_SERVER_KEY_FILE=.*|ORVEX_SERVER_KEY_FILE=/etc/orvex/wrong-key.pem|' "$ct/etc/orvex/server.env"
broken_at=$(date +%s)
st=0; in_ct systemctl restart orvex-server > /dev/null 2>&1 || st=$?
sleep 5  # past RestartSec=, had it been restarted
check "the start with a wrong key path fails" test "$st" != 0
check "it ends with status 78 and is not restarted" bash -c \
  "[[ \$(unit_show ExecMainStatus) == 78 && \$(unit_show NRestarts) == 0 && \$(unit_show ActiveState) == failed ]]"
lines=$(journal_since "$broken_at" | grep -c 'configuration error' || true)
check "one journal line names the setting and the file ($lines lines)" bash -c \
  "[[ $lines == 1 ]] && journal_since $broken_at | grep -q 'ORVEX_SERVER_KEY_FILE /etc/orvex/wrong-key.pem'"
journal_since "$broken_at" | grep 'configuration error' | sed 's/^/    /' || true
cp "$work/server.env.good" "$ct/etc/orvex/server.env"
check "fixed, systemctl restart works without reset-failed" in_ct systemctl restart orvex-server

# An upgrade keeps it running, on the new binary.
pid_before=$(unit_show MainPID)
in_ct apt-get install -y -qq --reinstall "/root/$(basename "${debs[0]}")" > "$work/reinstall-running.log" 2>&1
check "a reinstall restarts the running service" bash -c \
  "[[ \$(in_ct systemctl is-active orvex-server) == active && \$(unit_show MainPID) != '$pid_before' ]]"

say "took $(( $(date +%s) - began )) s"
if [[ ${#failures[@]} -gt 0 ]]; then
  say "FAIL: ${#failures[@]} checks failed:"
  printf '  %s\n' "${failures[@]}"
  exit 1
fi
say "OK"
