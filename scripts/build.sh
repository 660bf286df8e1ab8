#!/usr/bin/env bash
# Configures (once) and builds incrementally. Executables land in <build dir>/bin.
#   scripts/build.sh                      RelWithDebInfo into build/
#   BUILD_DIR=build-asan SANITIZE=asan scripts/build.sh ostrel_tests
#   BUILD_TYPE=Release BUILD_DIR=build-release scripts/build.sh ostrel_benchmarks
# Arguments are build targets; none builds everything.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build_dir=${BUILD_DIR:-$root/build}
build_type=${BUILD_TYPE:-RelWithDebInfo}
sanitize=${SANITIZE:-}

if [ ! -f "$build_dir/build.ninja" ]; then
  cmake -S "$root" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE="$build_type" -DOSTREL_SANITIZE="$sanitize"
fi
targets=()
for t in "$@"; do targets+=(--target "$t"); done
cmake --build "$build_dir" -j "${JOBS:-$(nproc)}" "${targets[@]}"
