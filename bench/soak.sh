#!/usr/bin/env bash
# Soak of the hub on loopback: many open event streams and a steady request mix for a set time, sampling the hub's
# memory (VmRSS) and open files; bounded, and stops by itself.
#
# Starts the hub (HUB_BINARY, default build-release/tavrel; build-debug/tavrel is the AddressSanitizer/UBSan
# build) on a free loopback port with a temporary data folder, the demo engine and TAVREL_LOG=warn, then runs
# bench/tools/soak.py: it opens the streams (held by a few processes of their own, so that reading them does not
# slow the requests down: the C epoll reader bench/tools/stream_reader.c, or with READER=python the Python
# readers, which a thousand busy streams outpace), waits until each has its first event, sends requests at the rate
# (a share of them sends, the rest thread lists and searches) for the duration, prints a sample every
# SAMPLE seconds (with the rate and each kind's latency over those seconds) and a summary. At the end the hub
# is stopped with Ctrl-C (SIGINT) and must exit 0.
#
# The run fails (exit status 1) on any error answer, a lost stream, a hub exit status other than 0, or a
# sanitizer report or "terminate called" in the hub's output.
#
# Usage: bash bench/soak.sh [streams] [rate] [seconds]        (defaults 1000, 150 requests/s, 600 s)
#   env: HUB_BINARY, SENDS (share of sends, 0.3), SAMPLE (seconds between samples, 30), ENGINE (demo),
#        READER (c; python for the Python readers), STREAM_PROCS (reader processes; 0: one per 250 streams),
#        MAX_INFLIGHT (requests in flight at most, 256), KEEP_LOG=path copies the hub's output there,
#        KEEP_DATA=path copies the hub's data folder there (the store as the run left it)
set -euo pipefail
cd "$(dirname "$0")/.."
streams=${1:-1000}
rate=${2:-150}
seconds=${3:-600}
binary=${HUB_BINARY:-build-release/tavrel}
[ -x "$binary" ] || { echo "no hub binary at $binary (make build, or set HUB_BINARY)" >&2; exit 2; }

source bench/demo_hub.sh
# The sanitizer build writes its reports to the same output; leaks are not the subject here.
start_hub "$binary" ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=0}" TAVREL_ENGINE="${ENGINE:-demo}"

echo "hub $binary ($(git rev-parse --short HEAD 2>/dev/null || echo '?')), $streams streams, $rate requests/s" \
  "(${SENDS:-0.3} sends), $seconds s; loadavg $(cut -d' ' -f1-3 /proc/loadavg)"
# The streams are read by the C epoll reader (built here), unless READER=python.
reader_args=()
if [ "${READER:-c}" != python ]; then
  cc -O2 -o "$work/stream_reader" bench/tools/stream_reader.c
  reader_args=(--reader "$work/stream_reader")
fi
status=0
python3 bench/tools/soak.py --port "$port" --pid "$hub" --streams "$streams" --rate "$rate" \
  --sends "${SENDS:-0.3}" --duration "$seconds" --sample "${SAMPLE:-30}" --max-inflight "${MAX_INFLIGHT:-256}" \
  --stream-procs "${STREAM_PROCS:-0}" "${reader_args[@]}" || status=$?

started=$(date +%s.%N)
kill -INT "$hub"
hub_status=0
wait "$hub" || hub_status=$?
hub=
echo "hub stopped with status $hub_status after $(python3 -c "import time; print(round(time.time() - $started, 2))") s"
[ -n "${KEEP_LOG:-}" ] && cp "$work/hub.log" "$KEEP_LOG"
[ -n "${KEEP_DATA:-}" ] && { rm -rf "$KEEP_DATA"; cp -r "$work/data" "$KEEP_DATA"; }
reports=$(grep -cE "AddressSanitizer|runtime error:|terminate called|LeakSanitizer" "$work/hub.log" || true)
echo "sanitizer reports: $reports"
if [ "$reports" -gt 0 ]; then grep -m5 -E -A10 "AddressSanitizer|runtime error:|terminate called" "$work/hub.log"; fi
echo "hub log lines at WARN or above: $(grep -cE " (WARN|ERROR) " "$work/hub.log" || true)"
[ "$status" -eq 0 ] && [ "$hub_status" -eq 0 ] && [ "$reports" -eq 0 ]
