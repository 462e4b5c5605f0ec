#!/usr/bin/env bash
# Installs, with apt-get, whatever the build, the tests and the tools need and
# is not installed yet. Safe to run again: it only asks apt for missing packages.
set -euo pipefail

packages=(
  cmake g++ make pkg-config
  libssl-dev openssl ca-certificates
  libmbedtls-dev
  libgtest-dev
  tmux clang-format
  clang libclang-rt-14-dev
  nmap
  procps
  build-essential dpkg-dev fakeroot debhelper lintian
  libsystemd-dev systemd scdoc
  git
  # the cluster of server nodes: the NATS server (for the tests) and its C library
  nats-server libnats-dev
  # scripts/deploy-check.sh: a Debian 12 root booted with the packages in it
  debootstrap systemd-container debian-archive-keyring
)
if [[ "${1:-}" == "--extra" ]]; then
  shift
  packages+=("$@")
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

sudo_cmd=()
if [[ $(id -u) -ne 0 ]]; then
  command -v sudo >/dev/null || { echo "install-deps: need root or sudo to install: ${missing[*]}" >&2; exit 1; }
  sudo_cmd=(sudo)
fi
echo "install-deps: installing ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
