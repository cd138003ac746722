# opforge: test-mode=differential
"""Differential test: runs the operator on seeded random inputs and writes
its outputs to OPFORGE_RESULT_FILE in the opforge-result format, so that two
operator versions can be compared with `opforge compare-result` (or
automatically by `opforge run-test --ref-operator-file`)."""

import importlib.util
import json
import os
import random
import sys

CASES = {"n1": 1, "n7": 7, "n128": 128, "n4096": 4096}


def load_operator():
    path = os.environ.get("OPFORGE_OPERATOR_FILE") or sys.argv[1]
    module_spec = importlib.util.spec_from_file_location("operator_under_test", path)
    module = importlib.util.module_from_spec(module_spec)
    module_spec.loader.exec_module(module)
    return module


def main():
    operator = load_operator()
    outputs = {}
    for seed, (name, size) in enumerate(CASES.items()):
        rng = random.Random(seed)
        inputs = [rng.uniform(-10.0, 10.0) for _ in range(size)]
        result = operator.relu(list(inputs))
        if len(result) != size:
            print(f"case {name}: expected {size} outputs, got {len(result)}", file=sys.stderr)
            return 1
        outputs[name] = [float(value) for value in result]
        print(f"case {name}: {size} values, sum {sum(outputs[name]):.6f}")
    result_file = os.environ.get("OPFORGE_RESULT_FILE")
    if result_file:
        with open(result_file, "w", encoding="utf-8") as handle:
            json.dump({"format": "opforge-result", "version": 1, "cases": outputs}, handle)
    return 0


if __name__ == "__main__":
    sys.exit(main())
