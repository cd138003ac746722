#!/usr/bin/env python3
"""Generates a trace file of about SIZE megabytes for the trace-analyze
benchmark, mixing the event kinds an optimize run records (tool calls with
start and end, commands with kinds, failures and stdout excerpts, file reads
of skills and round artifacts, edits), in the compact form the program writes.

usage: trace_analyze_bench_generate.py PATH [--megabytes 100]
"""

import argparse
import json
import random

KINDS = ["correctness_test", "benchmark", "compare_perf", "profile", "local_command", "remote_bench"]
PATHS = [".codex/skills/triton-npu-run-eval/SKILL.md", ".codex/skills/triton-npu-run-eval/scripts/bench_runner.py",
         "skills/triton-npu-optimize/references/patterns.md", "opt-round-3/summary.md", "baseline/state.json"]


def events(rng):
    run_id = "optimize-20260314-091502-000123"
    serial = 0
    while True:
        serial += 1
        tool_id = f"call_{serial:08d}"
        base = {"schema_version": 1, "source": "codex_native_json", "confidence": "high", "run_id": run_id,
                "timestamp": "2026-03-14T09:15:02Z", "tool_use_id": tool_id}
        choice = rng.random()
        if choice < 0.35:
            kind = rng.choice(KINDS)
            code = 0 if rng.random() < 0.85 else rng.choice([1, 2, 137])
            command = f"python3 bench_kernel.py --case {rng.randrange(40)}" if "bench" in kind else \
                f"pytest -q test_kernel.py -k case{rng.randrange(40)}"
            if kind == "profile":
                command = "msprof --application='python3 bench_kernel.py' --output=prof"
            yield {**base, "type": "tool_call", "phase": "start", "tool": "shell",
                   "tool_input": {"command": command}, "start_time": "2026-03-14T09:15:02Z"}
            yield {**base, "type": "command", "phase": "end", "command": command, "raw_command": command,
                   "shell": "bash", "command_kind": kind, "remote": None, "return_code": code,
                   "duration_ms": rng.randrange(50, 90000), "duration_source": "codex_native_json",
                   "status": "ok" if code == 0 else "error",
                   "stdout_excerpt": "case latency 12.5us — ok " * rng.randrange(1, 12),
                   "stderr_digest": "" if code == 0 else "AssertionError: mismatch"}
        elif choice < 0.75:
            path = rng.choice(PATHS)
            yield {**base, "type": "file_access", "phase": "instant", "action": "read", "path": path,
                   "path_class": "skill_md", "skill_name": "triton-npu-run-eval", "bytes": rng.randrange(100, 9000)}
        elif choice < 0.9:
            yield {**base, "type": "edit", "phase": "end", "path": "opt_kernel.py", "edit_kind": "operator",
                   "change_kind": "update"}
        else:
            yield {**base, "type": "tool_call", "phase": "end", "tool": rng.choice(["apply_patch", "web_search"]),
                   "tool_input": {"changes": {"opt_kernel.py": {"type": "update", "diff": "@@ -1 +1 @@\n-a\n+b"}}},
                   "duration_ms": rng.randrange(1, 5000), "llm_duration_ms": rng.randrange(1, 5000),
                   "status": "ok", "summary": "patched opt_kernel.py"}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("path")
    parser.add_argument("--megabytes", type=float, default=100)
    options = parser.parse_args()
    limit = int(options.megabytes * 1024 * 1024)
    written = 0
    rng = random.Random(11)
    with open(options.path, "w", encoding="utf-8", newline="\n") as out:
        out.write(json.dumps({"schema_version": 1, "type": "agent_invocation", "phase": "end", "source": "runner",
                              "duration_ms": 3600000, "command_kind": "optimize", "agent": "codex"},
                             separators=(",", ":")) + "\n")
        for event in events(rng):
            line = json.dumps(event, separators=(",", ":"), ensure_ascii=False) + "\n"
            out.write(line)
            written += len(line.encode("utf-8"))
            if written >= limit:
                break


if __name__ == "__main__":
    main()
