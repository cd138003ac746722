#!/usr/bin/env bash
# The batch commands' own cost and their scaling, with the fake agent:
#   overhead: convert-batch over N workspaces (default 100) at --concurrency 1
#     with an instant agent, against the same agent started N times directly;
#     target at most 25 ms of batch overhead per workspace.
#   scaling: convert-batch over 64 workspaces whose agent sleeps 1 s, at
#     --concurrency 8; target wall time at most 1.15x the ideal 8 s.
#
# usage: bench/batch_bench.sh [BUILD_DIR] [WORKSPACES]
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
count=${2:-100}
opforge=$build/opforge
[ -x "$opforge" ] || { echo "no opforge binary in $build" >&2; exit 1; }
python=$(python3 -c 'import sys; print(sys.executable)')
export OPFORGE_PYTHON=$python

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/bin"
printf '#!/bin/sh\nexec "%s" "%s" "$@"\n' "$python" "$root/tests/fakes/agent/fake_agent.py" >"$work/bin/codex"
chmod +x "$work/bin/codex"
export OPFORGE_FAKE_AGENT_NAME=codex
export PATH=$work/bin:$PATH
unset OPFORGE_BATCH_NPU_DEVICES OPFORGE_BATCH_WORKERS_PER_NPU

make_root() {  # dir, workspaces
  for i in $(seq 1 "$2"); do
    mkdir -p "$1/ws-$i"
    printf 'def relu(x):\n    return x\n' >"$1/ws-$i/relu.py"
  done
}

now() { date +%s.%N; }

echo "load average: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"

# An agent that only writes the converted file.
printf '{"steps": [{"action": "write_file", "path": "triton_relu.py", "text": "x = 1\\n"}], "exit_code": 0}\n' \
  >"$work/instant.json"
export OPFORGE_FAKE_AGENT_SCENARIO=$work/instant.json
make_root "$work/direct" "$count"
start=$(now)
for i in $(seq 1 "$count"); do
  (cd "$work/direct/ws-$i" && codex exec --json -- convert </dev/null >/dev/null 2>&1)
done
direct=$(echo "$(now) - $start" | bc -l)
make_root "$work/batch" "$count"
start=$(now)
"$opforge" convert-batch -i "$work/batch" --concurrency 1 >"$work/batch.out" 2>"$work/batch.err" </dev/null || {
  echo "convert-batch failed:" >&2; tail -5 "$work/batch.out" "$work/batch.err" >&2; exit 1; }
batched=$(echo "$(now) - $start" | bc -l)
per=$(echo "($batched - $direct) * 1000 / $count" | bc -l)
printf 'overhead: %d agents directly %.2f s, convert-batch %.2f s: %.1f ms per workspace (target <= 25 ms)\n' \
  "$count" "$direct" "$batched" "$per"

printf '{"steps": [{"action": "sleep", "seconds": 1}, {"action": "write_file", "path": "triton_relu.py", "text": "x = 1\\n"}], "exit_code": 0}\n' \
  >"$work/sleepy.json"
export OPFORGE_FAKE_AGENT_SCENARIO=$work/sleepy.json
make_root "$work/scaling" 64
start=$(now)
"$opforge" convert-batch -i "$work/scaling" --concurrency 8 >"$work/scaling.out" 2>&1 </dev/null || {
  echo "convert-batch failed:" >&2; tail -5 "$work/scaling.out" >&2; exit 1; }
wall=$(echo "$(now) - $start" | bc -l)
printf 'scaling: 64 workspaces x 1 s at --concurrency 8: %.2f s, %.3fx the ideal 8 s (target <= 1.15x)\n' \
  "$wall" "$(echo "$wall / 8" | bc -l)"
