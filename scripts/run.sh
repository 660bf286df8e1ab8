#!/usr/bin/env bash
# Installs what is missing, builds, and runs the agent locally against the development server:
#   - ostrel-devserver listens on 127.0.0.1 (HTTPS, with a development CA kept under the state root)
#     and prints every event that reaches its intake;
#   - a development configuration is written under a local state root (.run/ by default, or
#     $OSTREL_ROOT), with the event-collector and playbook-runner roles and a sample log file to tail;
#   - queries queued on the server's control port reach the agent, whose result rows the server
#     prints (the command is shown at start);
#   - ostrel-agent runs in the foreground; a line is appended to the sample log every 2 seconds;
#   - recorded Windows events (zipped event-log exports, by default those of
#     tests/fixtures/datasets/windows-events, or $OSTREL_RECORDINGS) are converted with etw-convert
#     into the agent's replay directory, so its ETW sessions deliver them and the server prints the collected events;
#     the recorded fixtures of tests/fixtures/etw join them.
# Ctrl+C stops the agent (which drains its queue), then the server.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
"$root/scripts/build.sh" ostrel-agent ostrel-devserver etw-convert
bin=${BUILD_DIR:-$root/build}/bin

export OSTREL_ROOT=${OSTREL_ROOT:-$root/.run}
config_dir=$OSTREL_ROOT/etc/ostrel/endpoint-agent
sample_log=$OSTREL_ROOT/sample/app.log
mkdir -p "$config_dir" "$(dirname "$sample_log")"
touch "$sample_log"

port_file=$(mktemp)
"$bin/ostrel-devserver" --state-dir "$OSTREL_ROOT/devserver" 2> >(tee "$port_file" >&2) &
server=$!
appender=""
agent=""
cleanup() {
  [ -n "$appender" ] && kill "$appender" 2>/dev/null || true
  [ -n "$agent" ] && kill -INT "$agent" 2>/dev/null && wait "$agent" 2>/dev/null || true
  kill -INT "$server" 2>/dev/null || true
  wait "$server" 2>/dev/null || true
  rm -f "$port_file"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

url=""
control=""
for _ in $(seq 1 100); do
  control=$(grep -o 'control listening on http://127\.0\.0\.1:[0-9]*' "$port_file" | grep -o 'http://.*' || true)
  [ -n "$control" ] && break
  sleep 0.1
done
[ -n "$control" ] || { echo "run: the development server did not start" >&2; exit 1; }
url=$(grep -o 'https://127\.0\.0\.1:[0-9]*/batch' "$port_file" | head -n 1)
ca=$(sed -n 's/.*development CA at //p' "$port_file" | head -n 1)

umask 077
cat > "$config_dir/config.yaml" <<YAML
intakekey: dev-intake-key
roles:
  - event-collector
  - playbook-runner
serverurl: ${url%/batch}
intakebatchurl: $url
cabundlepath: $ca
flushinterval: 2s
loglevel: info
statsfrequency: 10s
logfiles:
  - filepath: $sample_log
    intakekey: dev-logs-key
YAML

# Each agent run replays its recordings once, so they are converted afresh for every run.
recordings=${OSTREL_RECORDINGS:-$root/tests/fixtures/datasets/windows-events}
replay_dir=$OSTREL_ROOT/var/lib/ostrel/endpoint-agent/etw-replay
rm -rf "$replay_dir"
mkdir -p "$replay_dir"
if [ -d "$recordings" ]; then
  for recording in "$recordings"/*.zip "$recordings"/*.json; do
    [ -f "$recording" ] || continue
    name=$(basename "${recording%.*}")
    "$bin/etw-convert" -o "$replay_dir/$name.jsonl" "$recording" >&2
  done
  echo "run: replaying the recorded Windows events of $recordings" >&2
fi
# The recorded kernel and DNS client events of the tests, with their host's volume table.
cp "$root"/tests/fixtures/etw/*.jsonl "$root"/tests/fixtures/etw/volumes.txt "$replay_dir/"

(
  n=0
  while sleep 2; do
    n=$((n + 1))
    echo "$(date -u +%Y-%m-%dT%H:%M:%SZ) sample application line $n" >> "$sample_log"
  done
) &
appender=$!

echo "run: agent state under $OSTREL_ROOT; intake at $url; Ctrl+C to stop" >&2
echo "run: queue a query with: curl -d '{\"query\":\"SELECT * FROM list_processes() LIMIT 5\"}' $control/control/queries" >&2
echo "run: take the intake down with: curl -d '{\"refuse\":true}' $control/control/intake" >&2
"$bin/ostrel-agent" &
agent=$!
wait "$agent" || true
agent=""
