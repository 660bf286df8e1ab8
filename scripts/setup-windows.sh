#!/usr/bin/env bash
# Installs what the Windows target needs beyond scripts/setup.sh: the MinGW-w64 cross compiler (the
# POSIX threads flavour, for std::thread and std::mutex), Debian's MinGW zlib, the tools that unpack
# and build Debian's source packages, and Wine to run the results. Idempotent, like setup.sh.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"

packages=(
  g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix mingw-w64-x86-64-dev libz-mingw-w64-dev
  dpkg-dev xz-utils perl python3 unicode-data make wine wine64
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
echo "setup-windows: installing ${missing[*]}"
$sudo apt-get update -q
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
