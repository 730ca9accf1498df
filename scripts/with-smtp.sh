#!/usr/bin/env bash
# Runs a command with a throwaway SMTP server (python3-aiosmtpd) on loopback addresses and free
# ports: plain, STARTTLS-required and implicit-TLS listeners with AUTH PLAIN, and two with a
# certificate for another host name. Its certificates come from a test CA made here with
# openssl; SSL_CERT_FILE names the system's trust store plus that CA. The listeners' addresses,
# the password and the folder of received messages reach the command in PELORIN_TEST_SMTP_*.
# The server is stopped and its folder removed whatever the command's outcome. Without a usable
# server the command runs without them (its SMTP tests skip), except under CI=true, where that is
# a failure.
set -uo pipefail

python=/usr/bin/python3
fail_or_skip() {
  if [ "${CI:-}" = "true" ]; then
    echo "with-smtp: $1 (CI=true: failing)" >&2
    exit 1
  fi
  echo "with-smtp: $1; SMTP tests will be skipped" >&2
  shift
  exec "$@"
}

if [ -n "${PELORIN_TEST_SMTP_PLAIN:-}" ]; then exec "$@"; fi
"$python" -c 'import aiosmtpd' 2>/dev/null || fail_or_skip "python3-aiosmtpd is not installed" "$@"
command -v openssl >/dev/null || fail_or_skip "openssl is not installed" "$@"

dir=$(mktemp -d /tmp/pelorin-smtp.XXXXXX)
pid=""
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  rm -rf "$dir"
}
trap cleanup EXIT INT TERM

make_certs() {
  local days=2 ec=(-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes)
  openssl req -x509 "${ec[@]}" -keyout "$dir/ca.key" -out "$dir/ca.pem" -days $days \
    -subj "/CN=Pelorin Test CA" -addext "basicConstraints=critical,CA:TRUE" \
    -addext "keyUsage=critical,keyCertSign,cRLSign" || return 1
  local name san
  for name in server other; do
    if [ "$name" = server ]; then san="DNS:localhost,IP:127.0.0.1,IP:::1"; else san="DNS:other.invalid"; fi
    openssl req "${ec[@]}" -keyout "$dir/$name.key" -out "$dir/$name.csr" -subj "/CN=$name" || return 1
    printf 'subjectAltName=%s\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' "$san" >"$dir/$name.ext"
    openssl x509 -req -in "$dir/$name.csr" -CA "$dir/ca.pem" -CAkey "$dir/ca.key" -CAcreateserial \
      -out "$dir/$name.pem" -days $days -extfile "$dir/$name.ext" || return 1
  done
}
make_certs >"$dir/openssl.log" 2>&1 || { cat "$dir/openssl.log" >&2; fail_or_skip "making the test certificates failed" "$@"; }

bundle="$dir/trust.pem"
system_bundle=/etc/ssl/certs/ca-certificates.crt
{ [ -r "$system_bundle" ] && cat "$system_bundle"; cat "$dir/ca.pem"; } >"$bundle"

export PELORIN_TEST_SMTP_PASSWORD
PELORIN_TEST_SMTP_PASSWORD=$(openssl rand -hex 16)
"$python" "$(dirname "$0")/smtp-test-server.py" "$dir" >"$dir/server.log" 2>&1 &
pid=$!
for _ in $(seq 1 150); do
  [ -f "$dir/addresses.env" ] && break
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
if [ ! -f "$dir/addresses.env" ]; then
  cat "$dir/server.log" >&2
  fail_or_skip "the SMTP server did not start" "$@"
fi

set -a
# shellcheck disable=SC1091
. "$dir/addresses.env"
set +a
export PELORIN_TEST_SMTP_DIR="$dir" SSL_CERT_FILE="$bundle"
"$@"
exit $?
