#!/usr/bin/env bash
# Times `opforge verify` on a workspace with instant harnesses against the
# four run-command calls it stands for (test, two benchmarks, comparison)
# made directly, and `opforge verify-batch` over 200 workspaces that all
# reuse a verified state against `opforge status` over the same root.
# Targets: verify at most 1.2x the four calls plus 150 ms; verify-batch at
# most 1.5x status.
#
# usage: bench/verify_bench_run.sh [BUILD_DIR]   (default: build)
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build}
opforge=$build/opforge
[ -x "$opforge" ] || { echo "no opforge binary in $build" >&2; exit 1; }
export OPFORGE_PYTHON=${OPFORGE_PYTHON:-$(python3 -c 'import sys; print(sys.executable)')}
run_command=$here/../skills/triton-npu-run-eval/scripts/run-command.py
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

make_workspace() {
  local ws=$1
  mkdir -p "$ws/baseline" "$ws/opt-round-1"
  printf 'def kernel(x):\n    return x * 2\nLAT = 10.0\n' >"$ws/baseline/relu.py"
  cp "$ws/baseline/relu.py" "$ws/relu.py"
  printf 'def kernel(x):\n    return x * 2\nLAT = 5.0\n' >"$ws/opt-round-1/opt_relu.py"
  printf '# opforge: test-mode=standalone\nimport os, runpy, sys\nsys.exit(0 if runpy.run_path(os.environ["OPFORGE_OPERATOR_FILE"])["kernel"](2) == 4 else 1)\n' \
    >"$ws/test_relu.py"
  printf '# opforge: bench-mode=perf-counter\nimport os, runpy\nlat = runpy.run_path(os.environ["OPFORGE_OPERATOR_FILE"])["LAT"]\nopen(os.environ["OPFORGE_PERF_FILE"], "w").write(f"id kernel_us total_op_us\\na\\t{lat}\\t{lat * 2}\\n")\n' \
    >"$ws/bench_relu.py"
  printf 'id kernel_us total_op_us\na\t10\t20\n' >"$ws/baseline/relu_perf.txt"
  printf 'id kernel_us total_op_us\na\t5\t10\n' >"$ws/opt-round-1/opt_relu_perf.txt"
  printf '# A\n' >"$ws/opt-round-1/attempts.md"
  printf '# S\n' >"$ws/opt-round-1/summary.md"
  printf '{"round": 1, "operator_file": "opt_relu.py", "perf_file": "opt_relu_perf.txt", "effective_metric_source": "kernel", "correctness_status": "passed", "benchmark_status": "passed", "hypothesis": "h"}\n' \
    >"$ws/opt-round-1/round-state.json"
  printf '{"source_operator": "../relu.py", "baseline_operator": "relu.py", "test_file": "../test_relu.py", "bench_file": "../bench_relu.py", "perf_artifact": "relu_perf.txt", "test_mode": "standalone", "bench_mode": "perf-counter", "correctness_status": "passed", "benchmark_status": "passed", "baseline_established": true}\n' \
    >"$ws/baseline/state.json"
}

ws=$work/single/relu
make_workspace "$ws"
"$opforge" verify -i "$ws" | grep -q '^Return code: 0$' || { echo "verify did not pass" >&2; exit 1; }
direct=$work/direct
mkdir -p "$direct"
cp "$ws"/test_relu.py "$ws"/bench_relu.py "$ws"/opt-round-1/opt_relu.py "$direct/"
cp "$ws"/baseline/relu.py "$direct/baseline_relu.py"

echo "load average before timing: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
py=$OPFORGE_PYTHON
hyperfine --warmup 2 --runs 10 --export-json "$work/verify.json" \
  -n verify "$opforge verify -i $ws" \
  -n run-test "$py $run_command run-test-optimize --test-file $direct/test_relu.py --operator-file $direct/opt_relu.py" \
  -n run-bench-baseline "$py $run_command run-bench --bench-file $direct/bench_relu.py --operator-file $direct/baseline_relu.py" \
  -n run-bench-best "$py $run_command run-bench --bench-file $direct/bench_relu.py --operator-file $direct/opt_relu.py" \
  -n compare-perf "$py $run_command compare-perf --baseline $direct/baseline_relu_perf.txt --compare $direct/opt_relu_perf.txt" \
  >/dev/null

batch=$work/batch
for i in $(seq -w 1 200); do
  make_workspace "$batch/op$i"
  cp -r "$ws/opt-verify" "$batch/op$i/opt-verify"
done
"$opforge" verify-batch -i "$batch" | tail -n 1 | grep -q 'Summary: 200 succeeded, 0 failed, 0 skipped' \
  || { echo "verify-batch did not reuse every state" >&2; exit 1; }
hyperfine --warmup 1 --runs 5 --export-json "$work/batch.json" \
  -n verify-batch "$opforge verify-batch -i $batch" -n status "$opforge status -i $batch" >/dev/null

python3 - "$work/verify.json" "$work/batch.json" <<'PY'
import json, sys
mean = lambda path: {r["command"]: r["mean"] for r in json.load(open(path))["results"]}
single, batch = mean(sys.argv[1]), mean(sys.argv[2])
calls = sum(v for k, v in single.items() if k != "verify")
limit = 1.2 * calls + 0.150
print(f"verify {single['verify'] * 1000:.0f} ms; four direct calls {calls * 1000:.0f} ms; "
      f"target <= {limit * 1000:.0f} ms: {'met' if single['verify'] <= limit else 'MISSED'}")
ratio = batch["verify-batch"] / batch["status"]
print(f"verify-batch {batch['verify-batch'] * 1000:.0f} ms; status {batch['status'] * 1000:.0f} ms; "
      f"ratio {ratio:.2f} (target <= 1.5): {'met' if ratio <= 1.5 else 'MISSED'}")
PY
