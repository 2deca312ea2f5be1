#!/usr/bin/env bash
# Installs every Debian package that building, running and testing the
# daemon needs, or only the packages named as arguments. Safe to run again:
# it only calls apt-get when something is missing. The console's build and
# the browser suite also need Node 20.19 or newer with npm (Debian 12's nodejs
# is 18): without them, configure with -DZARN_CONSOLE=tree.
set -euo pipefail

packages=(
  cmake ninja-build g++ pkg-config
  libboost1.81-dev nlohmann-json3-dev libfmt-dev
  libssl-dev libcurl4-openssl-dev zlib1g-dev libzstd-dev libyaml-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  python3 python3-pytest python3-pytest-xdist python3-yaml python3-cryptography python3-idna wrk
  nftables iptables conntrack iproute2 socat openssl curl procps util-linux
  binutils shellcheck nginx-light
  chromium
  # Chinese and emoji glyphs for the browser suite's screenshots
  fonts-wqy-microhei fonts-noto-color-emoji
)

if [ "$#" -gt 0 ]; then
  packages=("$@")
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -gt 0 ]; then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  # nginx is only run by the tests, inside their boxes: keep the package
  # scripts from starting its service on this machine.
  blocker=
  if [ ! -e /usr/sbin/policy-rc.d ]; then
    blocker=/usr/sbin/policy-rc.d
    printf '#!/bin/sh\nexit 101\n' > "$blocker"
    chmod 755 "$blocker"
    trap 'rm -f "$blocker"' EXIT
  fi
  apt-get install -y -qq --no-install-recommends -o DPkg::Lock::Timeout=300 "${missing[@]}"
fi
