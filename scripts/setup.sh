#!/usr/bin/env bash
# Installs the Debian packages the hub needs to build, run and test.
# Skips apt-get entirely when everything is already there.
set -euo pipefail

packages=(
  build-essential cmake ninja-build ccache pkg-config python3 curl
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev libboost-system1.81-dev libboost-filesystem1.81-dev
  libnghttp2-dev libsqlite3-dev libpqxx-dev libpq-dev postgresql libicu-dev
  libspdlog-dev libfmt-dev libre2-dev libssl-dev zlib1g-dev libzstd-dev libsqlitecpp-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  nghttp2-client
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "setup: installing ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
