#!/usr/bin/env bash
# The batch commands' own cost and their scaling, with a shell stand-in for
# the agent (a Python fake agent takes 0.3-1.5 s to start on a loaded machine,
# which would bury the few milliseconds measured here):
#   overhead: convert-batch over N workspaces (default 100) at --concurrency 1
#     with an agent that only writes the converted file, against the same
#     agent started N times directly; three runs of each, interleaved, and the
#     fastest of each compared. Target: at most 25 ms per workspace.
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
export OPFORGE_PYTHON=$(python3 -c 'import sys; print(sys.executable)')

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/bin"
# The agent runs in the workspace; OPFORGE_BENCH_AGENT_SLEEP makes it slow.
cat >"$work/bin/codex" <<'AGENT'
#!/bin/sh
[ -n "${OPFORGE_BENCH_AGENT_SLEEP:-}" ] && sleep "$OPFORGE_BENCH_AGENT_SLEEP"
printf 'x = 1\n' >triton_relu.py
AGENT
chmod +x "$work/bin/codex"
export PATH=$work/bin:$PATH
unset OPFORGE_BATCH_NPU_DEVICES OPFORGE_BATCH_WORKERS_PER_NPU OPFORGE_BENCH_AGENT_SLEEP

make_root() {  # dir, workspaces
  rm -rf "$1"
  for i in $(seq 1 "$2"); do
    mkdir -p "$1/ws-$i"
    printf 'def relu(x):\n    return x\n' >"$1/ws-$i/relu.py"
  done
}

now() { date +%s.%N; }
seconds_since() { echo "$(now) - $1" | bc -l; }
fastest() { printf '%s\n' "$@" | sort -g | head -n 1; }

run_direct() {
  make_root "$work/direct" "$count"
  local start
  start=$(now)
  for i in $(seq 1 "$count"); do
    (cd "$work/direct/ws-$i" && codex exec --json -- convert </dev/null >/dev/null 2>&1)
  done
  seconds_since "$start"
}

run_batch() {  # root, workspaces, concurrency
  make_root "$1" "$2"
  local start
  start=$(now)
  "$opforge" convert-batch -i "$1" --concurrency "$3" >"$work/batch.out" 2>&1 </dev/null || {
    echo "convert-batch failed:" >&2; tail -5 "$work/batch.out" >&2; exit 1; }
  grep -q "^Summary: $2 succeeded, 0 failed" "$work/batch.out" || {
    echo "convert-batch did not convert every workspace:" >&2; tail -5 "$work/batch.out" >&2; exit 1; }
  seconds_since "$start"
}

echo "load average: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"

directs=() batches=()
for _ in 1 2 3; do
  directs+=("$(run_direct)")
  batches+=("$(run_batch "$work/batch" "$count" 1)")
done
direct=$(fastest "${directs[@]}")
batched=$(fastest "${batches[@]}")
per=$(echo "($batched - $direct) * 1000 / $count" | bc -l)
printf 'overhead: %d agents directly %.2f s, convert-batch %.2f s (fastest of 3 each): %.1f ms per workspace (target <= 25 ms)\n' \
  "$count" "$direct" "$batched" "$per"

export OPFORGE_BENCH_AGENT_SLEEP=1
wall=$(run_batch "$work/scaling" 64 8)
printf 'scaling: 64 workspaces x 1 s at --concurrency 8: %.2f s, %.3fx the ideal 8 s (target <= 1.15x)\n' \
  "$wall" "$(echo "$wall / 8" | bc -l)"
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
