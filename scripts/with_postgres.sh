#!/usr/bin/env bash
# Runs a command with a throwaway PostgreSQL server on a free loopback port. For the tests it exports:
#   TAVREL_TEST_PG_URL    the server (user postgres, trusted); tests make a database each from template1,
#                         which holds pg_trgm
#   TAVREL_TEST_PG_OWNER  a second login role, for the schema-owner setting
#   TAVREL_TEST_PG_DATA, TAVREL_TEST_PG_CTL  the data folder and pg_ctl, to restart the server mid-test
# The server speaks TLS too (ssl=on, a self-signed certificate made here).
# Without the server binaries the command runs without a server (PostgreSQL suites then fail unless
# TAVREL_TEST_PG=skip); with them, a server that does not start fails the run.
set -uo pipefail
PGBIN=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1)
if [ -z "$PGBIN" ] || [ ! -x "$PGBIN/initdb" ]; then
  echo "with_postgres: no PostgreSQL server binaries; running without a server" >&2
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
die() {
  echo "with_postgres: $1" >&2
  [ -f "$PGDIR/server.log" ] && tail -n 20 "$PGDIR/server.log" >&2
  exit 1
}

# A UTF-8 LC_CTYPE: pg_trgm makes trigrams only of what the locale calls letters, and plain C calls no Hangul one.
as_pg "$PGBIN/initdb" -D "$PGDIR/data" -U postgres --auth=trust -E UTF8 --locale=C.UTF-8 >/dev/null 2>&1 ||
  die "initdb failed"
# A self-signed certificate, so that clients asking for TLS get it.
as_pg openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=127.0.0.1" \
  -keyout "$PGDIR/data/server.key" -out "$PGDIR/data/server.crt" >/dev/null 2>&1 || die "no certificate"
chmod 600 "$PGDIR/data/server.key"
cat >>"$PGDIR/data/postgresql.conf" <<CONF
listen_addresses = '127.0.0.1'
port = $port
unix_socket_directories = '$PGDIR'
fsync = off
synchronous_commit = off
full_page_writes = off
ssl = on
max_connections = 300
CONF
as_pg "$PGBIN/pg_ctl" -D "$PGDIR/data" -l "$PGDIR/server.log" -w -t 30 start >/dev/null 2>&1 ||
  die "PostgreSQL did not start"
psql_admin() { as_pg "$PGBIN/psql" -X -q -v ON_ERROR_STOP=1 -h 127.0.0.1 -p "$port" -U postgres "$@"; }
psql_admin -d template1 -c "CREATE EXTENSION pg_trgm" >/dev/null || die "pg_trgm could not be installed"
psql_admin -d postgres -c "CREATE ROLE tavrel_owner LOGIN" >/dev/null || die "the owner role could not be made"

export TAVREL_TEST_PG_URL="postgres://postgres@127.0.0.1:$port/postgres"
export TAVREL_TEST_PG_OWNER="tavrel_owner"
export TAVREL_TEST_PG_DATA="$PGDIR/data"
export TAVREL_TEST_PG_CTL="$PGBIN/pg_ctl"
echo "with_postgres: throwaway PostgreSQL on 127.0.0.1:$port"
"$@"
