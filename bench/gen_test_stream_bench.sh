#!/usr/bin/env bash
# `opforge gen-test` streaming 100 MB of Codex events from the fake agent
# through its pseudo-terminal, against the same fake under the bare relay of
# `script -q -e -c`. Prints wall time and peak resident memory of each.
# Targets: opforge at most 2x the relay's time, peak RSS under 64 MB.
#
# usage: bench/gen_test_stream_bench.sh [BUILD_DIR] [BYTES]
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
bytes=${2:-100000000}
opforge=$build/opforge
[ -x "$opforge" ] || { echo "no opforge binary in $build" >&2; exit 1; }
python=$(python3 -c 'import sys; print(sys.executable)')
export OPFORGE_PYTHON=$python

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/bin" "$work/ws"
# The fake itself, started by the real interpreter (no shim in between).
printf '#!/bin/sh\nexec "%s" "%s" "$@"\n' "$python" "$root/tests/fakes/agent/fake_agent.py" >"$work/bin/codex"
chmod +x "$work/bin/codex"
export OPFORGE_FAKE_AGENT_NAME=codex
printf 'def relu(x):\n    return x\n' >"$work/ws/relu.py"
printf '{"steps": [{"action": "flood", "bytes": %s, "kind": "codex_events"}], "exit_code": 0}\n' \
  "$bytes" >"$work/scenario.json"
export OPFORGE_FAKE_AGENT_SCENARIO=$work/scenario.json
export PATH=$work/bin:$PATH

measure() {  # label, command...
  local label=$1; shift
  /usr/bin/time -f "%e %M" -o "$work/time" "$@" >/dev/null 2>"$work/stderr" </dev/null || {
    echo "$label failed:" >&2; cat "$work/stderr" >&2; exit 1; }
  read -r seconds kilobytes <"$work/time"
  printf '%-22s %6.2f s  peak RSS %6.1f MB\n' "$label" "$seconds" "$(echo "$kilobytes / 1024" | bc -l)"
  echo "$seconds"  >"$work/$label.seconds"
}

echo "load average: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores; $bytes bytes of events"
cd "$work/ws"
measure relay script -q -e -c "codex exec --json -- flood" /dev/null
measure opforge "$opforge" gen-test -i relu.py
rm -rf "$work/ws/opforge-logs"
echo "ratio: $(echo "$(cat "$work/opforge.seconds") / $(cat "$work/relay.seconds")" | bc -l | cut -c1-4)x (target <= 2x)"
