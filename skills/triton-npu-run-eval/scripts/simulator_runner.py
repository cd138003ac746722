"""Runs one case of a benchmark harness in simulator mode, always locally.

The harness gets OPFORGE_BENCH_MODE=simulator, OPFORGE_CASE_ID and
OPFORGE_KERNEL_NAME (empty when not given), OPFORGE_OPERATOR_FILE,
OPFORGE_PROFILE_DIR and OPFORGE_PERF_FILE. Its output is shown as it arrives
(the command prints nothing of its own) and returned in the payload. The
profile directory is kept below OPFORGE_BENCH_OUTPUT_DIR when that is set.
"""

import os
import sys
import tempfile

import bench_runner
import harness_files
import harness_process

PROFILE_TIMEOUT = ("OPFORGE_PROFILE_TIMEOUT_SECONDS", 900)


def run_local_simulator(bench_file, operator_file, case_id=None, kernel_name=None):
    bench_file = harness_files.require_file(bench_file, "Bench file")
    operator_file = harness_files.require_file(operator_file, "Operator file")
    limit = harness_process.timeout_seconds(*PROFILE_TIMEOUT)
    with tempfile.TemporaryDirectory(prefix="opforge-simulator-") as scratch, \
            bench_runner.ProfileDirectory(operator_file, "simulator") as profile:
        env = harness_process.harness_environment({
            "OPFORGE_OPERATOR_FILE": operator_file,
            "OPFORGE_BENCH_MODE": "simulator",
            "OPFORGE_CASE_ID": case_id or "",
            "OPFORGE_KERNEL_NAME": kernel_name or "",
            "OPFORGE_PERF_FILE": os.path.join(scratch, "perf.txt"),
            "OPFORGE_PROFILE_DIR": profile.path,
        })
        payload = harness_process.run_process(
            [harness_process.harness_python(), bench_file, operator_file], env=env,
            cwd=os.path.dirname(bench_file), timeout=limit,
            timeout_variable=PROFILE_TIMEOUT[0], label="Simulator run",
            stdout_sink=sys.stdout, stderr_sink=sys.stderr)
        if profile.kept and os.listdir(profile.path):
            print(f"Profile directory: {profile.path}")
            sys.stdout.flush()
    return payload
