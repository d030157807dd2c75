#!/usr/bin/env bash
# Load test of GET /api/health on loopback: starts a Release hub on a free port with a temporary data folder,
# drives it with h2load over HTTP/1.1 and over HTTP/2 with prior knowledge (a bounded number of requests), prints the
# results and stops the hub.
# Usage: bash bench/http_health_load.sh [requests] [clients] [streams per HTTP/2 connection]    (builds build-release/tavrel when missing)
set -euo pipefail
cd "$(dirname "$0")/.."
requests=${1:-200000}
clients=${2:-64}
streams=${3:-10}
binary=build-release/tavrel
command -v h2load >/dev/null || { echo "h2load missing: apt-get install nghttp2-client" >&2; exit 1; }
[ -x "$binary" ] || make build >/dev/null

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
data=$(mktemp -d)
TAVREL_BIND="127.0.0.1:$port" TAVREL_DATA_DIR="$data" TAVREL_ENGINE=demo TAVREL_LOG=warn NO_COLOR=1 \
  "$binary" >"$data/hub.log" 2>&1 &
hub=$!
cleanup() { kill -INT "$hub" 2>/dev/null; wait "$hub" 2>/dev/null; rm -rf "$data"; }
trap cleanup EXIT
for _ in $(seq 100); do
  curl -sf "http://127.0.0.1:$port/api/health" >/dev/null && break
  sleep 0.05
done

echo "== GET /api/health, $requests requests, $clients keep-alive connections, HTTP/1.1"
h2load --h1 -n "$requests" -c "$clients" -t 2 "http://127.0.0.1:$port/api/health" | grep -E "finished in|requests:|status codes:|time for request"
echo "== the same with Accept-Encoding: gzip (answers compressed)"
h2load --h1 -n "$requests" -c "$clients" -t 2 -H 'accept-encoding: gzip' "http://127.0.0.1:$port/api/health" \
  | grep -E "finished in|requests:|status codes:"
echo "== GET /api/health, $requests requests, $clients HTTP/2 connections (h2c), up to $streams streams each"
h2load -n "$requests" -c "$clients" -m "$streams" -t 2 "http://127.0.0.1:$port/api/health" \
  | grep -E "finished in|requests:|status codes:|time for request"
