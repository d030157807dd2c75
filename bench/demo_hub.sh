# Sourced by the bench scripts that run one throwaway hub on loopback: a temporary folder ($work, removed on exit,
# the hub stopped with Ctrl-C first) and start_hub.
#
# start_hub BINARY [NAME=value ...]: starts BINARY on a free loopback port ($port) with a data folder in $work, the
# demo engine, TAVREL_TUNNEL=off and TAVREL_LOG=warn (each NAME=value given adds to or overrides those), its output
# in $work/hub.log, and waits for its health answer; $hub is its process id. A hub that does not answer ends the
# script.
work=$(mktemp -d)
hub=
cleanup() {
  [ -n "$hub" ] && { kill -INT "$hub" 2>/dev/null; wait "$hub" 2>/dev/null || true; }
  rm -rf "$work"
}
trap cleanup EXIT

start_hub() {
  local binary=$1
  shift
  port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  mkdir -p "$work/data"
  env TAVREL_BIND="127.0.0.1:$port" TAVREL_DATA_DIR="$work/data" TAVREL_ENGINE=demo TAVREL_TUNNEL=off TAVREL_LOG=warn \
    NO_COLOR=1 HOME="$work/data" "$@" "$binary" >"$work/hub.log" 2>&1 &
  hub=$!
  for _ in $(seq 600); do
    curl -sf "http://127.0.0.1:$port/api/health" >/dev/null 2>&1 && return 0
    sleep 0.05
  done
  echo "the hub did not start" >&2
  cat "$work/hub.log" >&2
  exit 1
}
