#!/usr/bin/env bash
# Installs the Debian packages that are missing: with --server only what building and running the
# server needs (`make run`), otherwise also the test peers and tools (`make test`), plus any named
# as arguments (such as the fuzzing build's compiler). Node.js is checked, not installed: the admin
# interface's build needs a newer one than Debian 12 ships.
set -euo pipefail

server_only=0
if [ "${1:-}" = "--server" ]; then
  server_only=1
  shift
fi

# Vite 7 runs on Node.js 20.19+ and 22.12+ (not on 21 or an older 22).
node_version=$(node --version 2>/dev/null || true)
if ! node -e 'const [a, b] = process.versions.node.split(".").map(Number);
    process.exit((a === 20 && b >= 19) || (a === 22 && b >= 12) || a > 22 ? 0 : 1)' 2>/dev/null \
  || ! command -v npm >/dev/null; then
  echo "Node.js 20.19+ or 22.12+ with npm is needed to build the admin interface (found: ${node_version:-none}); install it from https://nodejs.org or NodeSource (Debian 12's nodejs is too old), then run make again." >&2
  exit 1
fi

packages=(
  build-essential cmake ninja-build ccache pkg-config
  libboost-dev nlohmann-json3-dev libfmt-dev
  libsqlite3-dev libpq-dev
  libssl-dev libargon2-dev libjwt-dev libcurl4-openssl-dev zlib1g-dev
  libre2-dev libutf8proc-dev
)
if [ "$server_only" -eq 0 ]; then
  packages+=(
    git postgresql-15 openssl python3 python3-aiosmtpd clang-format-14
    libgtest-dev libgmock-dev libbenchmark-dev wrk
    chromium
  )
fi
packages+=("$@")

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
