#!/usr/bin/env python3
"""Generates a batch root for the status benchmark: WORKSPACES workspaces, each
with an established baseline, ROUNDS complete rounds, opt-note.md and a verify
state, in the layout optimize runs leave.

usage: status_bench_generate.py ROOT [--workspaces 200] [--rounds 20] [--ids 8]
"""

import argparse
import json
import random
from pathlib import Path


def perf_text(latencies):
    lines = ["id kernel_us total_op_us"]
    for case_id, kernel in latencies.items():
        lines.append(f"{case_id}\t{kernel:.3f}\t{kernel * 1.2:.3f}")
    return "\n".join(lines) + "\n"


def write_json(path, value):
    path.write_text(json.dumps(value, indent=2) + "\n", encoding="utf-8")


def make_workspace(directory, stem, rounds, ids, rng):
    directory.mkdir(parents=True)
    (directory / f"{stem}.py").write_text("def kernel(x):\n    return x\n", encoding="utf-8")
    (directory / f"test_{stem}.py").write_text("# test\n", encoding="utf-8")
    (directory / f"bench_{stem}.py").write_text("# bench\n", encoding="utf-8")
    baseline = {f"case{i}": rng.uniform(10, 200) for i in range(ids)}
    base_dir = directory / "baseline"
    base_dir.mkdir()
    (base_dir / f"{stem}_perf.txt").write_text(perf_text(baseline), encoding="utf-8")
    write_json(base_dir / "state.json", {
        "source_operator": f"../{stem}.py", "baseline_operator": f"../{stem}.py",
        "test_file": f"../test_{stem}.py", "bench_file": f"../bench_{stem}.py",
        "perf_artifact": f"{stem}_perf.txt", "test_mode": "standalone", "bench_mode": "perf-counter",
        "correctness_status": "passed", "benchmark_status": "passed", "baseline_established": True,
    })
    note = ["# Optimize notes"]
    best = (0.0, 1)
    for number in range(1, rounds + 1):
        round_dir = directory / f"opt-round-{number}"
        round_dir.mkdir()
        factor = rng.uniform(0.6, 1.1)
        values = {key: value * factor * rng.uniform(0.95, 1.05) for key, value in baseline.items()}
        (round_dir / f"opt_{stem}.py").write_text("def kernel(x):\n    return x\n", encoding="utf-8")
        (round_dir / f"opt_{stem}_perf.txt").write_text(perf_text(values), encoding="utf-8")
        (round_dir / "attempts.md").write_text("# Attempts\n", encoding="utf-8")
        (round_dir / "summary.md").write_text("# Summary\n", encoding="utf-8")
        write_json(round_dir / "round-state.json", {
            "round": number, "operator_file": f"opt_{stem}.py", "perf_file": f"opt_{stem}_perf.txt",
            "effective_metric_source": rng.choice(["kernel", "total-op", "mixed"]),
            "correctness_status": "passed", "benchmark_status": "passed", "hypothesis": "tiling",
        })
        note += [f"## Round {number}", f"Result: factor {factor:.3f}"]
        if 1 / factor > best[0]:
            best = (1 / factor, number)
            note.append("Best status: current best")
    note += ["## Overall Summary", f"Final best round: round-{best[1]}", f"Geomean speedup: {best[0]:.2f}x"]
    (directory / "opt-note.md").write_text("\n".join(note) + "\n", encoding="utf-8")
    verify = directory / "opt-verify" / "verify-20260101-000000-000001"
    verify.mkdir(parents=True)
    passed = {"status": "passed"}
    write_json(verify / "verify-state.json", {"verify-result": {
        "test": passed, "rerun_baseline_bench": passed, "rerun_best_bench": passed, "compare_perf": passed,
        "speedup": {"geomean_speedup": round(best[0], 3)}}})


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("root")
    parser.add_argument("--workspaces", type=int, default=200)
    parser.add_argument("--rounds", type=int, default=20)
    parser.add_argument("--ids", type=int, default=8)
    options = parser.parse_args()
    root = Path(options.root)
    root.mkdir(parents=True, exist_ok=True)
    rng = random.Random(7)
    for index in range(options.workspaces):
        make_workspace(root / f"op{index:03d}", f"op{index:03d}", options.rounds, options.ids, rng)


if __name__ == "__main__":
    main()
