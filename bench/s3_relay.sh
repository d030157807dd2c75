#!/usr/bin/env bash
# A relayed upload of 200 MiB on loopback: the hub's claim next to curl alone saving the same object to a file.
#
# Builds the Release hub (build-release), starts the fake bucket tests/fakes/s3_server.py and the hub with
# TAVREL_S3_ENDPOINT pointing at it, then for each run puts a 200 MiB object (random bytes) into the bucket and
# times (a) curl downloading it through a presigned URL into a file and (b) POST /api/threads/{id}/uploads/s3 for
# it. Prints both times, their ratio, and the hub's peak memory growth (VmHWM after the claims minus VmRSS
# before) next to the object's size.
#
# Usage: bash bench/s3_relay.sh [runs]          (default 3)
#        TAVREL_BINARY=build-debug/tavrel bash bench/s3_relay.sh 1   (another build, for the shape only)
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-3}
size=209715200

if [ -n "${TAVREL_BINARY:-}" ]; then
  binary=$(realpath "$TAVREL_BINARY")
else
  [ -x build-release/tavrel ] || make build >/dev/null
  binary=$PWD/build-release/tavrel
fi

work=$(mktemp -d)
hub=
bucket=
cleanup() {
  [ -n "$hub" ] && { kill -INT "$hub" 2>/dev/null; wait "$hub" 2>/dev/null || true; }
  [ -n "$bucket" ] && { kill "$bucket" 2>/dev/null; wait "$bucket" 2>/dev/null || true; }
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/objects/bench" "$work/data"  # the fake keeps the objects of bucket "bench" in that folder
printf '[personal]\naws_access_key_id=AKIDBENCH\naws_secret_access_key=benchsecret\n' >"$work/credentials"

mkfifo "$work/bucket.in"
python3 tests/fakes/s3_server.py "$work/objects" AKIDBENCH benchsecret ap-northeast-2 <"$work/bucket.in" \
  >"$work/bucket.port" &
bucket=$!
exec 3>"$work/bucket.in"  # the fake serves until this closes
for _ in $(seq 100); do [ -s "$work/bucket.port" ] && break; sleep 0.05; done
bport=$(head -1 "$work/bucket.port")

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
TAVREL_BIND="127.0.0.1:$port" TAVREL_DATA_DIR="$work/data" TAVREL_ENGINE=demo TAVREL_LOG=${HUB_LOG:-warn} NO_COLOR=1 \
  TAVREL_TUNNEL=off TAVREL_S3_BUCKET=bench TAVREL_S3_ENDPOINT="http://127.0.0.1:$bport" \
  AWS_SHARED_CREDENTIALS_FILE="$work/credentials" "$binary" >"$work/hub.log" 2>&1 &
hub=$!
for _ in $(seq 200); do curl -sf "http://127.0.0.1:$port/api/health" >/dev/null && break; sleep 0.05; done
api="http://127.0.0.1:$port/api"
thread=$(curl -sf -X POST -H 'Content-Type: application/json' -d '{"text":"bench"}' "$api/threads" |
  python3 -c 'import json,sys; print(json.load(sys.stdin)["thread"]["id"])')
rss_kb() { awk "/^$1:/ {print \$2}" "/proc/$hub/status"; }
before=$(rss_kb VmRSS)

echo "hub $(git rev-parse --short HEAD 2>/dev/null || echo '?'); object $size bytes; loadavg $(cut -d' ' -f1-3 /proc/loadavg)"
now() { date +%s.%N; }
for run in $(seq "$runs"); do
  ticket=$(curl -sf -X POST "$api/uploads/ticket")
  key=$(echo "$ticket" | python3 -c 'import json,sys; print(json.load(sys.stdin)["key"])')
  put=$(echo "$ticket" | python3 -c 'import json,sys; print(json.load(sys.stdin)["put_url"])')
  head -c "$size" /dev/urandom >"$work/object"
  curl -sf -T "$work/object" "$put" >/dev/null
  get=$(python3 tests/fakes/s3_server.py presign GET "http://127.0.0.1:$bport" "bench/$key" AKIDBENCH benchsecret \
    ap-northeast-2)
  start=$(now)
  curl -sf -o "$work/copy" "$get"
  curl_s=$(echo "$(now) - $start" | bc)
  start=$(now)
  status=$(curl -s -o "$work/claim.json" -w '%{http_code}' -H 'Content-Type: application/json' \
    -d "{\"key\":\"$key\",\"name\":\"big.bin\"}" "$api/threads/$thread/uploads/s3")
  hub_s=$(echo "$(now) - $start" | bc)
  [ "$status" = 200 ] || { echo "claim answered $status: $(cat "$work/claim.json")"; exit 1; }
  printf 'run %d: curl alone %.2f s, hub claim %.2f s, hub / curl %.2f\n' "$run" "$curl_s" "$hub_s" \
    "$(echo "$hub_s / $curl_s" | bc -l)"
done
# With HUB_LOG=info the hub's own line for each claim shows how long the download from the bucket took.
[ "${HUB_LOG:-warn}" = info ] && grep -a "S3 경유" "$work/hub.log" || true
peak=$(rss_kb VmHWM)
printf 'hub memory: %d MiB before, peak %d MiB, growth %.2f x the object\n' $((before / 1024)) $((peak / 1024)) \
  "$(echo "($peak - $before) * 1024 / $size" | bc -l)"
