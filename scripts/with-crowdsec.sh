#!/usr/bin/env bash
# Runs a command with a throwaway CrowdSec Local API on 127.0.0.1 and a free port: its URL in
# PELORIN_TEST_CROWDSEC_URL, a watcher machine in PELORIN_TEST_CROWDSEC_MACHINE and
# PELORIN_TEST_CROWDSEC_PASSWORD, and the cscli call that reads its state (with its config
# argument) in PELORIN_TEST_CSCLI. The binaries come from Debian's crowdsec package, downloaded
# once and unpacked into a cache folder (never installed: its maintainer script wants the
# internet). The Local API is stopped and its files removed whatever the command's outcome.
# Without a usable Local API the command runs without these variables (its tests skip), except
# under CI=true, where that is a failure.
set -uo pipefail

cache=${PELORIN_CACHE_DIR:-/var/cache/pelorin}
{ mkdir -p "$cache" && [ -w "$cache" ]; } 2>/dev/null || cache=${XDG_CACHE_HOME:-$HOME/.cache}/pelorin
root=$cache/crowdsec

fail_or_skip() {
  if [ "${CI:-}" = "true" ]; then
    echo "with-crowdsec: $1 (CI=true: failing)" >&2
    exit 1
  fi
  echo "with-crowdsec: $1; CrowdSec tests will be skipped" >&2
  shift
  exec "$@"
}

if [ -n "${PELORIN_TEST_CROWDSEC_URL:-}" ]; then exec "$@"; fi

# Fetch and unpack the package once; concurrent runs each work in a folder of their own and the
# first to finish puts its copy in place.
if [ ! -x "$root/usr/bin/crowdsec" ] || [ ! -x "$root/usr/bin/cscli" ]; then
  mkdir -p "$cache" || fail_or_skip "cannot create $cache" "$@"
  work=$(mktemp -d "$cache/fetch.XXXXXX") || fail_or_skip "cannot write to $cache" "$@"
  download() { (cd "$work" && apt-get download crowdsec >/dev/null 2>&1 && ls crowdsec_*.deb 2>/dev/null | head -1); }
  deb=$(download)
  if [ -z "$deb" ]; then  # no package lists yet
    sudo=""
    [ "$(id -u)" -ne 0 ] && sudo="sudo"
    $sudo apt-get update -qq >/dev/null 2>&1
    deb=$(download)
  fi
  if [ -z "$deb" ] || ! dpkg-deb -x "$work/$deb" "$work/root"; then
    rm -rf "$work"
    fail_or_skip "apt-get download crowdsec or unpacking it failed" "$@"
  fi
  if [ ! -x "$root/usr/bin/crowdsec" ]; then
    rm -rf "$root"
    mv -T "$work/root" "$root" 2>/dev/null
  fi
  rm -rf "$work"
fi

dir=$(mktemp -d /tmp/pelorin-crowdsec.XXXXXX)
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1]); s.close()' 2>/dev/null \
  || echo $((20000 + RANDOM % 20000)))
pid=""
cleanup() {
  if [ -n "$pid" ]; then
    kill "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  fi
  rm -rf "$dir"
}
trap cleanup EXIT INT TERM

mkdir -p "$dir/data" "$dir/hub" "$dir/acquis.d"
: >"$dir/acquis.yaml"
cp "$root/etc/crowdsec/profiles.yaml" "$root/etc/crowdsec/simulation.yaml" "$dir/"
cat >"$dir/config.yaml" <<YAML
common:
  daemonize: false
  log_media: file
  log_level: info
  log_dir: $dir/
  working_dir: .
config_paths:
  config_dir: $dir/
  data_dir: $dir/data/
  simulation_path: $dir/simulation.yaml
  hub_dir: $dir/hub/
  index_path: $dir/hub/.index.json
  notification_dir: $dir/notifications/
  plugin_dir: $root/usr/lib/crowdsec/plugins/
crowdsec_service:
  acquisition_path: $dir/acquis.yaml
  acquisition_dir: $dir/acquis.d
cscli:
  output: human
  color: "no"
db_config:
  log_level: info
  type: sqlite
  use_wal: true
  db_path: $dir/data/crowdsec.db
api:
  client:
    credentials_path: $dir/local_api_credentials.yaml
  server:
    log_level: info
    listen_uri: 127.0.0.1:$port
    profiles_path: $dir/profiles.yaml
    console_path: $dir/console.yaml
    trusted_ips:
      - 127.0.0.1
prometheus:
  enabled: false
YAML

cscli=("$root/usr/bin/cscli" -c "$dir/config.yaml")
machine=pelorin-test
password=$(head -c 24 /dev/urandom | od -An -tx1 | tr -d ' \n')
if ! "${cscli[@]}" machines add "$machine" --password "$password" -f "$dir/local_api_credentials.yaml" --url "http://127.0.0.1:$port" >"$dir/cscli.log" 2>&1; then
  cat "$dir/cscli.log" >&2
  trap - EXIT; cleanup
  fail_or_skip "cscli machines add failed" "$@"
fi

"$root/usr/bin/crowdsec" -c "$dir/config.yaml" -no-cs >"$dir/crowdsec.out" 2>&1 &
pid=$!
ready=""
for _ in $(seq 1 300); do
  if ! kill -0 "$pid" 2>/dev/null; then break; fi
  if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
    ready=1
    break
  fi
  sleep 0.1
done
if [ -z "$ready" ]; then
  cat "$dir/crowdsec.out" "$dir"/crowdsec*.log >&2 2>/dev/null
  trap - EXIT; cleanup
  fail_or_skip "the Local API did not start" "$@"
fi

export PELORIN_TEST_CROWDSEC_URL="http://127.0.0.1:$port"
export PELORIN_TEST_CROWDSEC_MACHINE=$machine
export PELORIN_TEST_CROWDSEC_PASSWORD=$password
export PELORIN_TEST_CSCLI="${cscli[*]}"
"$@"
status=$?
exit $status
