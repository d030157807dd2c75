#!/usr/bin/env bash
# Builds once (Debug -O1 -g1 with AddressSanitizer and UBSan) and runs every test suite on that build, then says
# which tests were skipped and why; `test.sh build` stops once the suite is built.
set -euo pipefail
cd "$(dirname "$0")/.."
export CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/tavrel-ccache}"
# Paths inside the checkout are hashed relative to it, so another clone or worktree reuses the cache.
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=true
jobs=$(bash scripts/jobs.sh)
build=build-debug

stage() { printf '== %s\n' "$1"; stage_start=$(date +%s); }
done_stage() { printf '== %s took %ss\n' "$1" $(( $(date +%s) - stage_start )); }

stage setup
bash scripts/setup.sh
done_stage setup

stage configure
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" \
  -DTAVREL_SANITIZE=ON -DTAVREL_TESTS=ON -DTAVREL_FUZZ=ON >/dev/null
done_stage configure

stage tools
# The S3-compatible server of the relayed-upload suite, from npm into the build folder. Without it that suite
# fails and names the install; the other suites still run.
bash scripts/s3rver.sh "$build" || echo "test: s3rver could not be installed; e2e_test_s3rver will fail" >&2
done_stage tools

stage build
cmake --build "$build" -j "$jobs"
done_stage build
[ "${1:-}" = build ] && exit 0

stage tests
# The tests skipped (and why) are listed before ctest's closing summary (skipped_tests.py); each layer suite writes
# its GoogleTest report to $build/Testing/gtest afresh.
rm -rf "$build/Testing/gtest"
bash scripts/with_postgres.sh ctest --test-dir "$build" --output-on-failure -j "$jobs" --timeout 900 |
  python3 scripts/skipped_tests.py "$build"
done_stage tests
