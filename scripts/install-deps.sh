#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, and any named as arguments (such as
# the fuzzing build's compiler); only what is missing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build ccache pkg-config git
  libboost-dev nlohmann-json3-dev libfmt-dev
  libsqlite3-dev libpq-dev postgresql-15
  libssl-dev libargon2-dev libjwt-dev libcurl4-openssl-dev zlib1g-dev
  libre2-dev libutf8proc-dev
  openssl python3-aiosmtpd
  libgtest-dev libgmock-dev libbenchmark-dev wrk
  chromium
)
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
