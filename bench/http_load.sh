#!/usr/bin/env bash
# HTTP load of the hub next to nginx, on loopback only.
#
# Starts a throwaway nginx (own temporary prefix and configuration, a free loopback port, one location that
# answers a static 200 with a small body) and the Release hub (free loopback port, temporary data folder, demo
# engine, TAVREL_LOG=warn), then drives each with wrk using the same threads, connections and duration:
#   hub health       GET /api/health
#   hub health gzip  the same with Accept-Encoding: gzip
#   hub threads 304  GET /api/threads with If-None-Match of the list's current ETag (checked to answer 304),
#                    after a few threads were made with POST /api/threads
#   hub 304 at N     the same on a hub of its own whose store holds N threads (LIST_SIZES, default 10, 1000 and
#                    10000; written into a copy of the first hub's database before it starts), listed with
#                    limit=500, the largest page
#   nginx static     GET / on nginx, a fixed 200 answer of the same length as the hub's health body
# and, with h2load, GET /api/health over HTTP/2 (h2c with prior knowledge; nginx as well when its build has
# HTTP/2) for the same duration. Every round runs every row once; at the end the median requests/s of each row
# and the ratios hub / nginx are printed.
#
# Threads: the hub serves its HTTP connections on one single-threaded event loop per core
# (std::thread::hardware_concurrency; there is no setting for it), so nginx gets worker_processes = the same number
# (NGINX_WORKERS overrides it). wrk and h2load share the
# same cores, so both servers compete with the load generator alike.
#
# Usage: bash bench/http_load.sh [rounds]
#   env: WRK_THREADS (2) WRK_CONNECTIONS (64) DURATION (5, seconds) H2_STREAMS (10) NGINX_WORKERS (nproc)
#        SKIP_H2=1 leaves the h2load rows out; LIST_SIZES ("10 1000 10000"; empty: no such rows);
#        HUB_BINARY: a hub binary to measure as it is (default: build-release/tavrel, built first with make build).
# Needs root or sudo-less apt-get for installing wrk / nginx / h2load when they are missing.
set -euo pipefail
cd "$(dirname "$0")/.."
rounds=${1:-3}
threads=${WRK_THREADS:-2}
connections=${WRK_CONNECTIONS:-64}
duration=${DURATION:-5}
streams=${H2_STREAMS:-10}
list_sizes=${LIST_SIZES-10 1000 10000}
cores=$(nproc)
nginx_workers=${NGINX_WORKERS:-$cores}
binary=${HUB_BINARY:-build-release/tavrel}

install_missing() {
  local missing=()
  command -v wrk >/dev/null || missing+=(wrk)
  if ! command -v nginx >/dev/null && [ ! -x /usr/sbin/nginx ]; then
    # Debian 12 has nginx-light (no extra modules); newer releases only nginx.
    if apt-cache show nginx-light >/dev/null 2>&1; then missing+=(nginx-light); else missing+=(nginx); fi
  fi
  [ -z "${SKIP_H2:-}" ] && ! command -v h2load >/dev/null && missing+=(nghttp2-client)
  [ ${#missing[@]} -eq 0 ] && return
  echo "installing: ${missing[*]}" >&2
  # The package scripts must not start a system nginx: policy-rc.d refuses every service start meanwhile.
  local policy=/usr/sbin/policy-rc.d had_policy=
  [ -e "$policy" ] && had_policy=1
  [ -n "$had_policy" ] || { printf '#!/bin/sh\nexit 101\n' >"$policy"; chmod +x "$policy"; }
  DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}" >/dev/null ||
    { apt-get update >/dev/null && DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}" >/dev/null; }
  [ -n "$had_policy" ] || rm -f "$policy"
}
install_missing
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)
[ -n "${HUB_BINARY:-}" ] || make build >/dev/null  # incremental: a no-op when the binary is current

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
work=$(mktemp -d)
hub=
nginx_pid=
list_hubs=()
cleanup() {
  [ -n "$hub" ] && { kill -INT "$hub" 2>/dev/null; wait "$hub" 2>/dev/null || true; }
  for pid in "${list_hubs[@]}"; do kill -INT "$pid" 2>/dev/null; wait "$pid" 2>/dev/null || true; done
  [ -n "$nginx_pid" ] && { kill -QUIT "$nginx_pid" 2>/dev/null; wait "$nginx_pid" 2>/dev/null || true; }
  rm -rf "$work"
}
trap cleanup EXIT

# --- the hub
hub_port=$(free_port)
mkdir -p "$work/data"
TAVREL_BIND="127.0.0.1:$hub_port" TAVREL_DATA_DIR="$work/data" TAVREL_ENGINE=demo TAVREL_LOG=warn NO_COLOR=1 \
  "$binary" >"$work/hub.log" 2>&1 &
hub=$!
hub_url="http://127.0.0.1:$hub_port"
for _ in $(seq 200); do curl -sf "$hub_url/api/health" >/dev/null && break; sleep 0.05; done
health_body=$(curl -sf "$hub_url/api/health")

# A few threads, so that the list is not empty; wait until their answers (and the titles that follow) settle.
for i in 1 2 3 4 5; do
  curl -sf -X POST -H 'content-type: application/json' -d "{\"text\":\"부하 시험 갈래 $i\"}" "$hub_url/api/threads" >/dev/null
done
etag_of() { curl -s -D - -o /dev/null "$hub_url/api/threads" | tr -d '\r' | awk 'tolower($1)=="etag:" {print $2}'; }
etag=$(etag_of)
for _ in $(seq 100); do
  sleep 0.3
  again=$(etag_of)
  if [ "$again" = "$etag" ] && ! curl -sf "$hub_url/api/threads" | grep -q '"state":"running"'; then break; fi
  etag=$again
done
status=$(curl -s -o /dev/null -w '%{http_code}' -H "If-None-Match: $etag" "$hub_url/api/threads")
[ "$status" = 304 ] || { echo "GET /api/threads with its ETag answered $status, not 304" >&2; exit 1; }
thread_count=$(curl -sf "$hub_url/api/threads" | grep -o '"message_count"' | wc -l)

# --- hubs over stores of N threads: a copy of the first hub's database (its schema), its rows replaced by N idle
# threads without messages, each with its own data folder and port.
declare -A list_url list_etag
for n in $list_sizes; do
  mkdir -p "$work/list-$n"
  python3 - "$work/data/chat.db" "$work/list-$n/chat.db" "$n" <<'PY'
import sqlite3, sys
src, dst, n = sys.argv[1], sys.argv[2], int(sys.argv[3])
out = sqlite3.connect(dst)
sqlite3.connect(src).backup(out)
out.execute("PRAGMA foreign_keys = ON")
out.execute("DELETE FROM threads")
out.executemany(
    "INSERT INTO threads (id, title, state, preview, updated_at_ms, message_count) VALUES (?, ?, 'idle', ?, ?, 0)",
    ((f"01900000-0000-7000-8000-{i:012d}", f"부하 시험 갈래 {i}", f"미리 보기 {i}", 1_700_000_000_000 + i)
     for i in range(n)))
out.commit()
PY
  port=$(free_port)
  TAVREL_BIND="127.0.0.1:$port" TAVREL_DATA_DIR="$work/list-$n" TAVREL_ENGINE=demo TAVREL_LOG=warn NO_COLOR=1 \
    "$binary" >"$work/list-$n.log" 2>&1 &
  list_hubs+=($!)
  list_url[$n]="http://127.0.0.1:$port/api/threads?limit=500"
  for _ in $(seq 200); do curl -sf "http://127.0.0.1:$port/api/health" >/dev/null && break; sleep 0.05; done
  list_etag[$n]=$(curl -s -D - -o /dev/null "${list_url[$n]}" | tr -d '\r' | awk 'tolower($1)=="etag:" {print $2}')
  status=$(curl -s -o /dev/null -w '%{http_code}' -H "If-None-Match: ${list_etag[$n]}" "${list_url[$n]}")
  [ "$status" = 304 ] || { echo "the list of the $n-thread hub answered $status to its ETag, not 304" >&2; exit 1; }
done

# --- nginx: the same body length as the hub's health answer, no logging, keep-alive without a request cap
nginx_port=$(free_port)
mkdir -p "$work/nginx/logs" "$work/nginx/tmp"
static_body=$(printf '%*s' "${#health_body}" '' | tr ' ' x)
cat >"$work/nginx/nginx.conf" <<EOF
daemon off;
master_process on;
worker_processes $nginx_workers;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $work/nginx/tmp/body;
  proxy_temp_path $work/nginx/tmp/proxy;
  fastcgi_temp_path $work/nginx/tmp/fastcgi;
  uwsgi_temp_path $work/nginx/tmp/uwsgi;
  scgi_temp_path $work/nginx/tmp/scgi;
  keepalive_requests 100000000;
  keepalive_timeout 60s;
  server {
    listen 127.0.0.1:$nginx_port;
    location / { default_type application/json; return 200 '$static_body'; }
  }
  server {
    listen 127.0.0.1:NGINX_H2_PORT http2;
    location / { default_type application/json; return 200 '$static_body'; }
  }
}
EOF
nginx_h2=
if [ -z "${SKIP_H2:-}" ] && "$nginx_bin" -V 2>&1 | grep -q http_v2_module; then
  nginx_h2=$(free_port)
  sed -i "s/NGINX_H2_PORT/$nginx_h2/" "$work/nginx/nginx.conf"
else
  # No HTTP/2 in this nginx build: drop the second server block.
  python3 - "$work/nginx/nginx.conf" <<'PY'
import sys, re
p = sys.argv[1]; s = open(p).read()
s = re.sub(r"  server \{\n    listen 127\.0\.0\.1:NGINX_H2_PORT http2;.*?\n  \}\n", "", s, flags=re.S)
open(p, "w").write(s)
PY
fi
"$nginx_bin" -p "$work/nginx" -c "$work/nginx/nginx.conf" -e "$work/nginx/logs/error.log" &
nginx_pid=$!
nginx_url="http://127.0.0.1:$nginx_port"
for _ in $(seq 100); do curl -sf "$nginx_url/" >/dev/null && break; sleep 0.05; done
curl -sf "$nginx_url/" >/dev/null || { echo "nginx did not start:" >&2; cat "$work/nginx/logs/error.log" >&2; exit 1; }

echo "hub $binary ($(git rev-parse --short HEAD 2>/dev/null || echo '?')) on $hub_url: $cores connection loops (one per core, not configurable);" \
  "nginx on $nginx_url: worker_processes $nginx_workers"
echo "wrk -t$threads -c$connections -d${duration}s per row; h2load -c$connections -m$streams -t$threads -D$duration;" \
  "$rounds round(s); health body ${#health_body} bytes; $thread_count threads listed, ETag $etag"
echo "loadavg before: $(cut -d' ' -f1-3 /proc/loadavg)"

# Runs wrk and prints requests/s. A reply that is not 2xx/3xx stops the script; socket errors (wrk's own
# time-outs included) are kept as warnings and printed at the end.
wrk_rps() {
  local out
  out=$(wrk -t"$threads" -c"$connections" -d"${duration}s" --latency "$@")
  echo "$out" >>"$work/wrk.log"
  if grep -q "Non-2xx" <<<"$out"; then
    echo "wrk reported answers that are not 2xx/3xx for $*:" >&2
    echo "$out" >&2
    exit 1
  fi
  if grep -q "Socket errors" <<<"$out"; then
    echo "wrk $*: $(grep -E 'Socket errors|requests in' <<<"$out" | tr -s ' ' | tr '\n' ';')" >>"$work/warnings"
  fi
  awk '/^Requests\/sec:/ {print $2}' <<<"$out"
}
h2_rps() {
  local out
  out=$(h2load -c"$connections" -m"$streams" -t"$threads" -D"$duration" "$@")
  if ! grep -qE "requests: .* 0 failed, 0 errored" <<<"$out"; then
    echo "h2load $*: $(grep -E '^requests:|^status codes:' <<<"$out" | tr '\n' ';')" >>"$work/warnings"
  fi
  if ! grep -qE "status codes: [0-9]+ 2xx, 0 3xx, 0 4xx, 0 5xx" <<<"$out"; then
    echo "h2load reported answers that are not 2xx for $*:" >&2
    echo "$out" >&2
    exit 1
  fi
  # "finished in 5.00s, 123456.78 req/s, ..."
  awk '/^finished in/ {gsub(",", "", $4); print $4}' <<<"$out"
}

rows=("hub health" "hub health gzip" "hub threads 304" "nginx static")
for n in $list_sizes; do rows+=("hub 304 at $n"); done
[ -z "${SKIP_H2:-}" ] && rows+=("hub health h2c")
[ -n "$nginx_h2" ] && rows+=("nginx static h2c")
declare -A results
for round in $(seq "$rounds"); do
  line="round $round:"
  for row in "${rows[@]}"; do
    case "$row" in
      "hub health") v=$(wrk_rps "$hub_url/api/health") ;;
      "hub health gzip") v=$(wrk_rps -H 'Accept-Encoding: gzip' "$hub_url/api/health") ;;
      "hub threads 304") v=$(wrk_rps -H "If-None-Match: $etag" "$hub_url/api/threads") ;;
      "nginx static") v=$(wrk_rps "$nginx_url/") ;;
      "hub health h2c") v=$(h2_rps "$hub_url/api/health") ;;
      "nginx static h2c") v=$(h2_rps "http://127.0.0.1:$nginx_h2/") ;;
      "hub 304 at "*) n=${row#hub 304 at }; v=$(wrk_rps -H "If-None-Match: ${list_etag[$n]}" "${list_url[$n]}") ;;
    esac
    results["$row"]+="$v "
    line+=" $row $(printf '%.0f' "$v");"
  done
  echo "$line"
done
# The list must not have changed under the run, or the 304 row measured something else.
[ "$(etag_of)" = "$etag" ] || echo "warning: the thread list's ETag changed during the run" >&2
echo "loadavg after: $(cut -d' ' -f1-3 /proc/loadavg)"
if [ -s "$work/warnings" ]; then
  echo "warnings:"
  sed 's/^/  /' "$work/warnings"
fi

median() { tr ' ' '\n' <<<"$1" | grep -v '^$' | sort -g | awk '{a[NR]=$1} END {print (NR%2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2}'; }
echo
printf '%-18s %12s\n' "row" "median req/s"
declare -A med
for row in "${rows[@]}"; do
  med[$row]=$(median "${results[$row]}")
  printf '%-18s %12.0f\n' "$row" "${med[$row]}"
done
echo
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", a / b}'; }
echo "hub health / nginx static:      $(ratio "${med[hub health]}" "${med[nginx static]}")"
echo "hub health gzip / nginx static: $(ratio "${med[hub health gzip]}" "${med[nginx static]}")"
echo "hub threads 304 / nginx static: $(ratio "${med[hub threads 304]}" "${med[nginx static]}")"
for n in $list_sizes; do
  printf '%-31s %s\n' "hub 304 at $n / hub health:" "$(ratio "${med[hub 304 at $n]}" "${med[hub health]}")"
done
[ -n "$nginx_h2" ] && echo "hub health h2c / nginx h2c:     $(ratio "${med[hub health h2c]}" "${med[nginx static h2c]}")"
if [ -n "${KEEP_WRK_LOG:-}" ]; then cp "$work/wrk.log" "$KEEP_WRK_LOG"; fi
exit 0
