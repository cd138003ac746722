# opforge: bench-mode=perf-counter
"""Benchmark: times the operator with time.perf_counter and writes
OPFORGE_PERF_FILE with two views per case, in microseconds:
  kernel_us    the operator call alone (median of the repeats)
  total_op_us  the whole operator as a caller sees it: copying the input,
               the call and checking the output length
In simulator mode (opforge run-simulator) only one case runs, once: the one
named by OPFORGE_CASE_ID, else the first."""

import importlib.util
import os
import random
import statistics
import sys
import time

CASES = {"n1024": 1024, "n16384": 16384, "n131072": 131072}
REPEATS = 7


def load_operator():
    path = os.environ.get("OPFORGE_OPERATOR_FILE") or sys.argv[1]
    module_spec = importlib.util.spec_from_file_location("operator_under_test", path)
    module = importlib.util.module_from_spec(module_spec)
    module_spec.loader.exec_module(module)
    return module


def inputs_for(size):
    rng = random.Random(size)
    return [rng.uniform(-1.0, 1.0) for _ in range(size)]


def measure(relu, source):
    kernel, total = [], []
    for _ in range(REPEATS):
        start = time.perf_counter()
        values = list(source)
        call_start = time.perf_counter()
        out = relu(values)
        call_end = time.perf_counter()
        if len(out) != len(source):
            raise RuntimeError("operator returned the wrong number of values")
        end = time.perf_counter()
        kernel.append((call_end - call_start) * 1e6)
        total.append((end - start) * 1e6)
    return statistics.median(kernel), statistics.median(total)


def simulate(relu):
    case_id = os.environ.get("OPFORGE_CASE_ID") or next(iter(CASES))
    if case_id not in CASES:
        print(f"unknown case id {case_id!r}; cases: {', '.join(CASES)}", file=sys.stderr)
        return 2
    kernel_name = os.environ.get("OPFORGE_KERNEL_NAME") or "relu"
    source = inputs_for(CASES[case_id])
    start = time.perf_counter()
    relu(list(source))
    elapsed = (time.perf_counter() - start) * 1e6
    print(f"simulated case {case_id} ({CASES[case_id]} elements), kernel {kernel_name}: "
          f"{elapsed:.3f} us on the host interpreter")
    return 0


def main():
    relu = load_operator().relu
    mode = os.environ.get("OPFORGE_BENCH_MODE", "perf-counter")
    if mode == "simulator":
        return simulate(relu)
    only = os.environ.get("OPFORGE_CASE_ID") or None
    lines = ["id\tkernel_us\ttotal_op_us"]
    for case_id, size in CASES.items():
        if only and case_id != only:
            continue
        source = inputs_for(size)
        relu(list(source))  # warm-up
        kernel_us, total_us = measure(relu, source)
        lines.append(f"{case_id}\t{kernel_us:.3f}\t{total_us:.3f}")
        print(f"{case_id}: kernel {kernel_us:.3f} us, total-op {total_us:.3f} us")
    perf_file = os.environ.get("OPFORGE_PERF_FILE")
    if perf_file:
        with open(perf_file, "w", encoding="utf-8") as handle:
            handle.write("\n".join(lines) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
