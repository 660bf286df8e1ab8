#!/usr/bin/env bash
# Peak resident memory (VmHWM) of ostrel-agent while a backlog of events is spooled with the intake
# down. The agent tails a log file of SIZE_MB megabytes (default 1024) under its own intake key;
# with nothing listening at the intake URL every batch but the one being retried goes to disk.
# Prints VmHWM at each tenth of the spooled volume, so that a peak growing with the backlog shows.
#
#   bench/delivery/spool_memory.sh [SIZE_MB]      (BUILD_DIR as for scripts/build.sh)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
size_mb=${1:-1024}
bin=${BUILD_DIR:-$root/build}/bin
[ -x "$bin/ostrel-agent" ] || { echo "spool_memory: build ostrel-agent first ($bin)" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/ostrel-spool-memory-XXXXXX")
agent=""
cleanup() {
  [ -n "$agent" ] && kill -KILL "$agent" 2>/dev/null && wait "$agent" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

export OSTREL_ROOT=$work
config_dir=$work/etc/ostrel/endpoint-agent
mkdir -p "$config_dir"
log=$work/app.log
# Lines of 400 bytes; a spool file holds them as JSON strings, about as many bytes again.
line=$(printf 'sample application line %0375d' 0)
# yes ends by SIGPIPE once head has what it needs.
{ yes "$line" || true; } | head -c "$((size_mb * 1000 * 1000))" > "$log"

# Port 1 on loopback: nothing listens there, so every connection is refused at once.
cat > "$config_dir/config.yaml" <<YAML
intakekey: memory-agent-key
roles: [event-collector]
intakebatchurl: http://127.0.0.1:1/batch
maxnumevents: 250
flushinterval: 1s
statsfrequency: 1h
loglevel: warn
logfiles:
  - filepath: $log
    intakekey: memory-logs-key
YAML

"$bin/ostrel-agent" > "$work/agent.out" 2>&1 &
agent=$!
events=$work/var/lib/ostrel/endpoint-agent/events
target=$((size_mb * 1000 * 1000))
next_tenth=1
start=$(date +%s)
printf '%-10s %-12s %-12s %s\n' "spooled" "VmHWM" "VmRSS" "seconds"
while kill -0 "$agent" 2>/dev/null; do
  spooled=$( (du -sb "$events" 2>/dev/null || true) | cut -f1)
  spooled=${spooled:-0}
  hwm=$(awk '/^VmHWM/ {print $2 " " $3}' "/proc/$agent/status")
  rss=$(awk '/^VmRSS/ {print $2 " " $3}' "/proc/$agent/status")
  if [ "$spooled" -ge $((target * next_tenth / 10)) ]; then
    printf '%-10s %-12s %-12s %s\n' "$((spooled / 1000000)) MB" "$hwm" "$rss" "$(($(date +%s) - start))"
    while [ "$next_tenth" -le 10 ] && [ "$spooled" -ge $((target * next_tenth / 10)) ]; do
      next_tenth=$((next_tenth + 1))
    done
    [ "$next_tenth" -gt 10 ] && break
  fi
  sleep 1
done
kill -0 "$agent" 2>/dev/null || { echo "spool_memory: the agent ended early:" >&2; cat "$work/agent.out" >&2; exit 1; }
echo "peak resident memory (VmHWM) with ${size_mb} MB spooled: $hwm"
kill -INT "$agent"
wait "$agent" || true
agent=""
