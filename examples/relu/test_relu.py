# opforge: test-mode=standalone
"""Standalone test: fixed inputs with known answers; exit status 1 on any
mismatch. opforge passes the operator file as the first argument and in
OPFORGE_OPERATOR_FILE."""

import importlib.util
import os
import sys


def load_operator():
    path = os.environ.get("OPFORGE_OPERATOR_FILE") or sys.argv[1]
    module_spec = importlib.util.spec_from_file_location("operator_under_test", path)
    module = importlib.util.module_from_spec(module_spec)
    module_spec.loader.exec_module(module)
    return module


CASES = {
    "empty": ([], []),
    "mixed": ([-2.0, -0.5, 0.0, 0.5, 2.0], [0.0, 0.0, 0.0, 0.5, 2.0]),
    "all_negative": ([-3.0, -1e-9, -1e9], [0.0, 0.0, 0.0]),
    "all_positive": ([1e-9, 1.0, 1e9], [1e-9, 1.0, 1e9]),
}


def main():
    operator = load_operator()
    failures = 0
    for name, (inputs, expected) in CASES.items():
        got = operator.relu(list(inputs))
        if got == expected:
            print(f"PASS {name}")
        else:
            failures += 1
            print(f"FAIL {name}: expected {expected}, got {got}")
    print(f"{len(CASES) - failures}/{len(CASES)} cases passed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
