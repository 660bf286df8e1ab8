#!/usr/bin/env bash
# Builds the benchmarks in release mode (build-release/) and runs them. Each program measures the
# agent's code against a reference in the same run (these machines are shared: compare ratios,
# not absolute times). Arguments select programs by name (json_bench, etw_decode_bench, ...);
# none runs them all.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
export BUILD_DIR=${BUILD_DIR:-$root/build-release}
BUILD_TYPE=Release "$root/scripts/build.sh" ostrel_benchmarks
programs=("$@")
if [ ${#programs[@]} -eq 0 ]; then
  for f in "$BUILD_DIR"/bin/*_bench; do programs+=("$(basename "$f")"); done
fi
for p in "${programs[@]}"; do
  echo "== $p"
  "$BUILD_DIR/bin/$p" --benchmark_repetitions=3 --benchmark_report_aggregates_only=true \
    --benchmark_counters_tabular=true
done
