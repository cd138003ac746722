#!/usr/bin/env bash
# Hostile agent output against two opforge binaries side by side (say the
# one before a change and the one after): wall time and peak resident memory
# of `gen-test` over a Codex stream of never-completed commands and a Claude
# stream of never-answered tool calls, and of `trace-analyze` over a trace
# of failed commands and over a trace holding one enormous line.
# Targets: peak RSS under 64 MB for the agent streams at any length; the
# enormous line costs no more than a few MB.
#
# usage: bench/hostile_stream_bench.sh BINARY... [-- SCALE]
#   SCALE multiplies the default sizes (1: 400,000 commands, 100,000 tools,
#   a 240 MB trace, a 200 MB line).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
binaries=()
scale=1
while [ $# -gt 0 ]; do
  if [ "$1" = "--" ]; then scale=$2; break; fi
  binaries+=("$(realpath "$1")")
  shift
done
[ ${#binaries[@]} -gt 0 ] || { echo "usage: $0 BINARY... [-- SCALE]" >&2; exit 2; }
python=$(python3 -c 'import sys; print(sys.executable)')
export OPFORGE_PYTHON=$python

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/bin" "$work/ws"
# The agents stream a prepared file with cat: peak RSS as measured includes
# the agent's, and cat's is a few hundred kilobytes.
for agent in codex claude; do
  printf '#!/bin/sh\nexec cat "$HOSTILE_STREAM"\n' >"$work/bin/$agent"
  chmod +x "$work/bin/$agent"
done
printf 'def relu(x):\n    return x\n' >"$work/ws/relu.py"
export PATH=$work/bin:$PATH

"$python" - "$work" "$scale" <<'PY'
import json, sys
work, scale = sys.argv[1], float(sys.argv[2])
with open(f"{work}/codex.jsonl", "w") as out:
    for i in range(int(400_000 * scale)):
        out.write(json.dumps({"type": "item.started", "item": {
            "type": "command_execution", "id": f"cmd_{i}",
            "command": f"bash -lc 'python3 bench.py --case {i} --iterations 100 --warmup 10'"}}) + "\n")
with open(f"{work}/claude.jsonl", "w") as out:
    for i in range(int(100_000 * scale)):
        out.write(json.dumps({"type": "assistant", "message": {"content": [{
            "type": "tool_use", "id": f"toolu_{i:08d}", "name": "Bash",
            "input": {"command": f"python3 bench.py --case {i}", "description": "run one case"}}]}}) + "\n")
line = json.dumps({"schema_version": 1, "type": "command", "phase": "end", "command_kind": "test",
                   "return_code": 1, "stderr_digest": "E" * 200, "duration_ms": 1200})
with open(f"{work}/failed.jsonl", "w") as out:
    size = 0
    i = 0
    while size < 240_000_000 * scale:
        text = line.replace('"phase"', f'"command": "pytest tests/test_{i}.py -k case_{i}", "phase"') + "\n"
        out.write(text)
        size += len(text)
        i += 1
with open(f"{work}/long-line.jsonl", "w") as out:
    out.write(json.dumps({"type": "command", "return_code": 1, "duration_ms": 5}) + "\n")
    out.write('{"type": "command", "return_code": 1, "command": "')
    chunk = "x" * 1_000_000
    for _ in range(int(200 * scale)):
        out.write(chunk)
    out.write('"}\n')
    out.write(json.dumps({"type": "edit", "path": "a.py"}) + "\n")
PY

measure() {  # label, command...
  local label=$1; shift
  /usr/bin/time -f "%e %M" -o "$work/time" "$@" >/dev/null 2>"$work/stderr" </dev/null || true
  read -r seconds kilobytes <"$work/time"
  printf '  %-44s %8.2f s  peak RSS %8.1f MB\n' "$label" "$seconds" "$(echo "$kilobytes / 1024" | bc -l)"
}


echo "load average: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores; scale $scale"
cd "$work/ws"
for binary in "${binaries[@]}"; do
  echo "$binary"
  export HOSTILE_STREAM=$work/codex.jsonl
  measure "gen-test, Codex, never-completed commands" "$binary" gen-test -i relu.py --agent codex
  export HOSTILE_STREAM=$work/claude.jsonl
  measure "gen-test, Claude, never-answered tools" "$binary" gen-test -i relu.py --agent claude
  rm -rf "$work/ws/opforge-logs"
  measure "trace-analyze, failed commands" "$binary" trace-analyze -t "$work/failed.jsonl"
  measure "trace-analyze, one enormous line" "$binary" trace-analyze -t "$work/long-line.jsonl"
done
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
