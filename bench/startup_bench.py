#!/usr/bin/env python3
"""Start-up cost of opforge against the floor set by starting Python.

opforge asks the skill bundle for the remote variable names at start-up, so
`opforge --help` and an argument error both start one skill host. Prints the
median wall time of each over N runs.

usage: python3 bench/startup_bench.py [BUILD_DIR] [--runs N]
"""

import argparse
import os
import statistics
import subprocess
import sys
import time


def median_seconds(argv, runs, env):
    samples = []
    for _ in range(runs + 1):  # the first run warms the caches and is dropped
        started = time.perf_counter()
        subprocess.run(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env,
                       check=False)
        samples.append(time.perf_counter() - started)
    return statistics.median(samples[1:])


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser()
    parser.add_argument("build", nargs="?", default=os.path.join(here, "..", "build"))
    parser.add_argument("--runs", type=int, default=21)
    options = parser.parse_args()
    opforge = os.path.join(options.build, "opforge")
    # The interpreter itself, not a version-manager shim that starts a shell first.
    python = sys.executable
    env = dict(os.environ, OPFORGE_PYTHON=os.environ.get("OPFORGE_PYTHON", python))

    floor = median_seconds([python, "-c", "pass"], options.runs, env)
    help_time = median_seconds([opforge, "--help"], options.runs, env)
    error_time = median_seconds([opforge, "gen-test"], options.runs, env)
    print(f"python3 -c pass:            {floor * 1000:7.1f} ms (median of {options.runs})")
    print(f"opforge --help:             {help_time * 1000:7.1f} ms = {help_time / floor:.2f}x")
    print(f"opforge gen-test (no -i):   {error_time * 1000:7.1f} ms = {error_time / floor:.2f}x")
    print("target: opforge --help at most 2x python3 -c pass")


if __name__ == "__main__":
    main()
