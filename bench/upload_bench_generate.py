#!/usr/bin/env python3
"""Generates one optimize workspace for the upload benchmark: about MEGABYTES
of show-output logs (agent text that compresses like the real thing), ROUNDS
complete rounds with their notes, and PROFILER files in profiler directories
below the run logs, which the upload walks over and leaves out.

usage: upload_bench_generate.py WORKSPACE [--megabytes 1000] [--rounds 60] [--profiler-files 4000]
"""

import argparse
import json
import random
from pathlib import Path

WORDS = ("kernel tile block grid stride load store mask offset program_id tl.arange tl.load tl.store "
         "latency speedup baseline round candidate vectorize unroll pipeline autotune num_warps num_stages "
         "BLOCK_SIZE float16 bfloat16 accumulate reduction softmax layernorm matmul broadcast contiguous "
         "npu ascend aicore ub l1 cube vector sync barrier dma copy bench test passed failed retry").split()


def agent_line(rng):
    kind = rng.random()
    if kind < 0.3:
        words = " ".join(rng.choice(WORDS) for _ in range(rng.randint(6, 18)))
        return f"[assistant] {words}."
    if kind < 0.5:
        name = rng.choice(WORDS)
        return f"    {name}_{rng.randint(0, 999)} = tl.load(ptr + offs * {rng.randint(1, 64)}, mask=mask, other=0.0)"
    if kind < 0.7:
        event = {"type": "item.completed", "id": f"item_{rng.randint(0, 10**6)}",
                 "command": f"python bench_relu.py --case {rng.randint(0, 200)}", "exit_code": rng.choice([0, 0, 1])}
        return json.dumps(event)
    if kind < 0.85:
        return f"case_{rng.randint(0, 500)}\t{rng.uniform(5, 900):.3f} us\t{rng.uniform(5, 900):.3f} us"
    return f"+    acc += tl.dot(a_{rng.randint(0, 9)}, b_{rng.randint(0, 9)})  # {rng.choice(WORDS)}"


def text_blocks(rng, count, size):
    blocks = []
    for _ in range(count):
        lines, length = [], 0
        while length < size:
            line = agent_line(rng)
            lines.append(line)
            length += len(line) + 1
        blocks.append(("\n".join(lines) + "\n").encode())
    return blocks


def write_log(path, blocks, size, rng):
    path.parent.mkdir(parents=True, exist_ok=True)
    written = 0
    with open(path, "wb") as out:
        while written < size:
            block = rng.choice(blocks)
            out.write(block)
            written += len(block)
    return written


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("workspace")
    parser.add_argument("--megabytes", type=int, default=1000)
    parser.add_argument("--rounds", type=int, default=60)
    parser.add_argument("--profiler-files", type=int, default=4000)
    args = parser.parse_args()
    rng = random.Random(7)
    ws = Path(args.workspace)
    ws.mkdir(parents=True)
    (ws / "relu.py").write_text("def relu(x):\n    return x\n")
    (ws / "test_relu.py").write_text("# test\n")
    (ws / "bench_relu.py").write_text("# bench\n")
    (ws / "opt-note.md").write_text("# Optimize notes\n" + "\n".join(agent_line(rng) for _ in range(200)))
    (ws / "baseline").mkdir()
    (ws / "baseline" / "relu.py").write_text("def relu(x):\n    return x\n")
    (ws / "baseline" / "relu_perf.txt").write_text("id kernel_us total_op_us\ncase_0\t10.0\t12.0\n")
    (ws / "baseline" / "state.json").write_text(json.dumps(
        {"baseline_operator": "relu.py", "perf_artifact": "relu_perf.txt"}, indent=2) + "\n")
    blocks = text_blocks(rng, 96, 256 * 1024)
    for number in range(1, args.rounds + 1):
        round_dir = ws / f"opt-round-{number}"
        round_dir.mkdir()
        (round_dir / "opt_relu.py").write_text("\n".join(agent_line(rng) for _ in range(150)) + "\n")
        (round_dir / "opt_relu_perf.txt").write_text("id kernel_us total_op_us\ncase_0\t9.0\t11.0\n")
        (round_dir / "round-state.json").write_text(json.dumps(
            {"round": number, "operator_file": "opt_relu.py", "perf_file": "opt_relu_perf.txt"}) + "\n")
        for name in ("attempts.md", "summary.md", "perf-analysis.md"):
            (round_dir / name).write_text("\n".join(agent_line(rng) for _ in range(80)) + "\n")
    total = args.megabytes * 1024 * 1024
    runs = max(1, args.rounds // 5)
    per_log = total // runs
    for run in range(runs):
        run_dir = ws / "opforge-logs" / f"optimize-20260101-0000{run:02d}-000000"
        write_log(run_dir / "show-output.log", blocks, per_log, rng)
        (run_dir / "agent-sessions.jsonl").write_text('{"session": 1}\n')
    per_run = args.profiler_files // runs
    for run in range(runs):
        profiler = ws / "opforge-logs" / f"optimize-20260101-0000{run:02d}-000000" / f"PROF_{run:06d}"
        for index in range(per_run):
            name = "show-output-profile.log" if index % 10 == 0 else f"op_summary_{index}.csv"
            target = profiler / f"device_{index // 10}" / name
            target.parent.mkdir(parents=True, exist_ok=True)
            target.write_text("Op Name,Task Duration(us)\nrelu,12.5\n")


if __name__ == "__main__":
    main()
