#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need. Idempotent: asks apt only for what is
# missing, and runs `apt-get update` once before the first install.
set -euo pipefail

packages=(
  build-essential cmake ninja-build ccache git pkg-config ca-certificates openssl
  libcurl4-openssl-dev libssl-dev libyaml-cpp-dev libprotobuf-dev protobuf-compiler zlib1g-dev
  libre2-dev libuchardet-dev libcli11-dev libfmt-dev
  libgtest-dev libgmock-dev libcpp-httplib-dev libbenchmark-dev rapidjson-dev systemd
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
echo "setup: installing ${missing[*]}"
$sudo apt-get update -q
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
