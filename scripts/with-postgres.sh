#!/usr/bin/env bash
# Runs a command with a throwaway PostgreSQL 15 cluster on 127.0.0.1 and a free port, its DSN in
# PELORIN_TEST_PG_DSN. The cluster is stopped and removed whatever the command's outcome.
# Without a usable PostgreSQL the command runs without the DSN (its PostgreSQL tests skip),
# except under CI=true, where that is a failure.
set -uo pipefail

pgbin=/usr/lib/postgresql/15/bin
fail_or_skip() {
  if [ "${CI:-}" = "true" ]; then
    echo "with-postgres: $1 (CI=true: failing)" >&2
    exit 1
  fi
  echo "with-postgres: $1; PostgreSQL tests will be skipped" >&2
  shift
  exec "$@"
}

if [ -n "${PELORIN_TEST_PG_DSN:-}" ]; then exec "$@"; fi
[ -x "$pgbin/initdb" ] || fail_or_skip "no PostgreSQL 15 server binaries in $pgbin" "$@"

dir=$(mktemp -d /tmp/pelorin-pg.XXXXXX)
chmod 755 "$dir"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1]); s.close()' 2>/dev/null \
  || echo $((20000 + RANDOM % 20000)))

as_pg=()
if [ "$(id -u)" -eq 0 ]; then
  chown postgres:postgres "$dir"
  as_pg=(runuser -u postgres --)
fi

cleanup() {
  "${as_pg[@]}" "$pgbin/pg_ctl" -D "$dir/data" -m immediate stop >/dev/null 2>&1
  rm -rf "$dir"
}
trap cleanup EXIT INT TERM

if ! "${as_pg[@]}" "$pgbin/initdb" -D "$dir/data" -A trust -U postgres -E UTF8 --locale=C.UTF-8 >"$dir/initdb.log" 2>&1; then
  cat "$dir/initdb.log" >&2
  trap - EXIT; cleanup
  fail_or_skip "initdb failed" "$@"
fi
opts="-c listen_addresses=127.0.0.1 -c port=$port -c unix_socket_directories=$dir -c fsync=off -c synchronous_commit=off -c full_page_writes=off -c max_connections=200"
if ! "${as_pg[@]}" "$pgbin/pg_ctl" -D "$dir/data" -o "$opts" -l "$dir/server.log" -w -t 30 start >/dev/null 2>&1; then
  cat "$dir/server.log" >&2
  trap - EXIT; cleanup
  fail_or_skip "PostgreSQL did not start" "$@"
fi

export PELORIN_TEST_PG_DSN="host=127.0.0.1 port=$port user=postgres dbname=postgres sslmode=disable"
"$@"
status=$?
exit $status
