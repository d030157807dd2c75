#!/usr/bin/env bash
# Installs the Debian packages the hub needs to build, run and test; `setup.sh fuzz` also clang 19 with its
# sanitizer and libFuzzer runtimes and its symbolizer (llvm-19: without it a sanitizer's report has bare
# addresses), for `make fuzz`; `setup.sh stress` also stress-ng, for scripts/stress_tests.sh.
# Skips apt-get entirely when everything is already there.
set -euo pipefail

packages=(
  build-essential cmake ninja-build ccache pkg-config python3 curl
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev libboost-system1.81-dev libboost-filesystem1.81-dev
  libnghttp2-dev libsqlite3-dev libpqxx-dev libpq-dev postgresql libicu-dev
  libspdlog-dev libfmt-dev libre2-dev libssl-dev zlib1g-dev libzstd-dev libsqlitecpp-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  nghttp2-client nodejs python3-websockets
  chromium  # the browser pages of the end-to-end suite tests/e2e/test_stream_join.py (headless)
)
case "${1:-}" in
  fuzz) packages+=(clang-19 libclang-rt-19-dev llvm-19) ;;
  stress) packages+=(stress-ng) ;;
esac

# One dpkg query for the whole list (one per package takes seconds on every `make run`); packages dpkg has
# never heard of are simply absent from its answer.
declare -A installed=()
while read -r name status; do
  [ "$status" = "install ok installed" ] && installed["${name%%:*}"]=1
done < <(dpkg-query -W -f='${Package} ${Status}\n' "${packages[@]}" 2>/dev/null || true)

missing=()
for p in "${packages[@]}"; do
  [ -n "${installed[$p]:-}" ] || missing+=("$p")
done
# npm installs the end-to-end tests' S3 server (scripts/s3rver.sh). Debian packs it apart from nodejs; a Node.js
# that brings its own npm needs nothing more.
command -v npm >/dev/null || missing+=(npm)

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "setup: installing ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
