#!/usr/bin/env bash
# Builds the benchmarks in release mode (build-release/) and runs them. Each program measures the
# agent's code against a reference in the same run (these machines are shared: compare ratios,
# not absolute times). Arguments select programs by name (json_bench, etw_decode_bench, ...);
# none runs them all.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
# The peer that log_peer_bench measures the log path against; only the benchmarks need it.
peer=()
for p in syslog-ng-core syslog-ng-mod-http; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || peer+=("$p")
done
if [ ${#peer[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  echo "bench: installing ${peer[*]}"
  $sudo apt-get update -q
  # The benchmark starts its own instance with its own configuration and state files. On a
  # machine whose service manager runs package services, the package also sets up its system
  # logger service (and replaces another system logger): install it there only on purpose.
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends "${peer[@]}"
fi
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
