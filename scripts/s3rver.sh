#!/usr/bin/env bash
# Installs the S3-compatible server that the relayed-upload suite (tests/e2e/test_s3rver.py) runs the hub against:
# the npm package s3rver, pinned by tests/e2e/s3rver/package.json and its lock file, into <build folder>/s3rver
# (never globally). Does nothing when that folder already holds what the lock file names.
# Usage: bash scripts/s3rver.sh [build folder]     (default build-debug)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-debug}
src=tests/e2e/s3rver
dest=$build/s3rver
if cmp -s "$src/package-lock.json" "$dest/installed.lock" && [ -x "$dest/node_modules/.bin/s3rver" ]; then
  exit 0
fi
if ! command -v npm >/dev/null; then
  echo "s3rver: npm is missing (scripts/setup.sh installs it)" >&2
  exit 1
fi
rm -rf "$dest"
mkdir -p "$dest"
cp "$src/package.json" "$src/package-lock.json" "$dest/"
(cd "$dest" && npm ci --no-audit --no-fund --loglevel=error)
cp "$src/package-lock.json" "$dest/installed.lock"
echo "s3rver: installed into $dest"
