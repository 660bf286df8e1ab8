#!/usr/bin/env bash
# Cross-builds the Windows target with MinGW-w64 into build-windows/ (incremental), after making
# sure the toolchain and the cross-built libraries are there. Executables land in build-windows/bin,
# test programs in build-windows/test-bin.
#   scripts/build-windows.sh [targets]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build_dir=${BUILD_DIR:-$root/build-windows}
build_type=${BUILD_TYPE:-RelWithDebInfo}

"$root/scripts/setup-windows.sh"
deps=$("$root/scripts/build-windows-deps.sh")

# A new dependency prefix (other versions) needs a fresh configuration, not a stale cache entry.
if [ -f "$build_dir/build.ninja" ] && ! grep -qx "OSTREL_WINDOWS_DEPS:PATH=$deps" "$build_dir/CMakeCache.txt"; then
  rm -rf "$build_dir"
fi
if [ ! -f "$build_dir/build.ninja" ]; then
  cmake -S "$root" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE="$build_type" \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" -DOSTREL_WINDOWS_DEPS="$deps"
fi
targets=()
for t in "$@"; do targets+=(--target "$t"); done
cmake --build "$build_dir" -j "${JOBS:-$(nproc)}" "${targets[@]}"
