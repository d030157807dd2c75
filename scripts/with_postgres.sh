#!/usr/bin/env bash
# Runs a command with a throwaway PostgreSQL server; TAVREL_TEST_PG_URL names it for the tests.
# Without the server binaries (or when it cannot start) the command runs without it.
set -uo pipefail
PGBIN=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1)
if [ -z "$PGBIN" ] || [ ! -x "$PGBIN/initdb" ]; then
  exec "$@"
fi
PGDIR=$(mktemp -d)
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
as_pg() { if [ "$(id -u)" -eq 0 ]; then runuser -u postgres -- "$@"; else "$@"; fi; }
[ "$(id -u)" -eq 0 ] && chown postgres:postgres "$PGDIR"
cleanup() {
  as_pg "$PGBIN/pg_ctl" -D "$PGDIR/data" -m fast stop >/dev/null 2>&1
  rm -rf "$PGDIR"
}
trap cleanup EXIT
if as_pg "$PGBIN/initdb" -D "$PGDIR/data" -U postgres --auth=trust -E UTF8 --locale=C.UTF-8 >/dev/null 2>&1 &&
   as_pg "$PGBIN/pg_ctl" -D "$PGDIR/data" -l "$PGDIR/server.log" -w -t 30 \
     -o "-c listen_addresses=127.0.0.1 -p $port -k $PGDIR -c fsync=off -c synchronous_commit=off" start >/dev/null 2>&1; then
  export TAVREL_TEST_PG_URL="postgres://postgres@127.0.0.1:$port/postgres"
  echo "with_postgres: throwaway PostgreSQL on 127.0.0.1:$port"
else
  echo "with_postgres: PostgreSQL did not start; running without it" >&2
fi
"$@"
