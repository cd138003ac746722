#!/usr/bin/env bash
# Times `opforge status` over a generated batch root (200 workspaces x 20
# rounds), over one workspace whose perf files hold 200,000 ids, and `opforge
# trace-analyze` over a generated 100 MB trace, and prints the figures.
# Targets: status under 2 s; 200,000 ids within twice the time Python takes to
# parse the workspace's two perf files; trace-analyze at least 50 MB/s.
#
# usage: bench/status_bench_run.sh [BUILD_DIR]   (default: build)
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build}
opforge=$build/opforge
[ -x "$opforge" ] || { echo "no opforge binary in $build" >&2; exit 1; }
# A version-manager shim (pyenv) as python3 costs a shell start per skill host;
# name the interpreter itself unless the caller chose one.
export OPFORGE_PYTHON=${OPFORGE_PYTHON:-$(python3 -c 'import sys; print(sys.executable)')}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

python3 "$here/status_bench_generate.py" "$work/batch" --workspaces 200 --rounds 20
python3 "$here/status_bench_generate.py" "$work/many-ids" --workspaces 1 --rounds 1 --ids 200000
python3 "$here/trace_analyze_bench_generate.py" "$work/trace-run.jsonl" --megabytes 100
trace_bytes=$(stat -c %s "$work/trace-run.jsonl")

# Sanity: every workspace must come out comparable, or the timing means nothing.
summary=$("$opforge" status -i "$work/batch" | tail -n 1)
echo "status: $summary"
case $summary in "Summary: 200 ok, 0 warning, 0 no-session") ;; *) echo "unexpected status result" >&2; exit 1 ;; esac

echo "load average before timing: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"

# 200,000 ids: the status of that one workspace against Python parsing its
# baseline and round perf files, the least work status has to do.
many=$(find "$work/many-ids" -mindepth 1 -maxdepth 1 -type d | head -n 1)
seconds() { local start end; start=$(date +%s.%N); "$@" >/dev/null; end=$(date +%s.%N); echo "$end - $start" | bc; }
status_ids=$(seconds "$opforge" status -i "$many")
python_ids=$(seconds "$OPFORGE_PYTHON" -c 'import sys; sys.path.insert(0, sys.argv[1]); import perf_artifacts
for path in sys.argv[2:]: perf_artifacts.parse_perf_file(path)' "$here/../skills/triton-npu-run-eval/scripts" \
  "$many"/baseline/*_perf.txt "$many"/opt-round-1/*_perf.txt)
echo "status, one workspace with 200,000 ids: $status_ids s; Python parse of its two perf files:" \
  "$python_ids s; ratio $(echo "scale=2; $status_ids / $python_ids" | bc); target <= 2"
if command -v hyperfine >/dev/null; then
  hyperfine --warmup 1 --runs 5 --export-json "$work/status.json" \
    "$opforge status -i $work/batch" >/dev/null
  hyperfine --warmup 1 --runs 5 --export-json "$work/trace.json" \
    "$opforge trace-analyze -t $work/trace-run.jsonl" >/dev/null
  python3 - "$work/status.json" "$work/trace.json" "$trace_bytes" <<'PY'
import json, sys
status = json.load(open(sys.argv[1]))["results"][0]
trace = json.load(open(sys.argv[2]))["results"][0]
size_mb = int(sys.argv[3]) / 1e6
cpu = lambda r: r["user"] + r["system"]  # includes the skill hosts
print(f"status, 200 workspaces x 20 rounds: mean {status['mean']:.3f} s (min {status['min']:.3f} s), "
      f"CPU {cpu(status):.3f} s; target < 2 s")
print(f"trace-analyze, {size_mb:.1f} MB: mean {trace['mean']:.3f} s = {size_mb / trace['mean']:.1f} MB/s "
      f"(best {size_mb / trace['min']:.1f} MB/s), CPU {cpu(trace):.3f} s = {size_mb / cpu(trace):.1f} MB/s "
      "of CPU; target >= 50 MB/s")
PY
else
  start=$(date +%s.%N); "$opforge" status -i "$work/batch" >/dev/null; end=$(date +%s.%N)
  echo "status: $(echo "$end - $start" | bc) s"
  start=$(date +%s.%N); "$opforge" trace-analyze -t "$work/trace-run.jsonl" >/dev/null; end=$(date +%s.%N)
  echo "trace-analyze: $(echo "$trace_bytes / 1000000 / ($end - $start)" | bc -l) MB/s"
fi
