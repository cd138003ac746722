#!/usr/bin/env python3
"""Times the reporting commands against what they cannot avoid, and prints the
figures with the load average.

  state: report-batch up to its written state, Markdown and HTML over 200
    workspaces x 20 rounds (agents stubbed), against `opforge status` over the
    same root; target at most 1.2x.
  overhead: log-check-batch and report-batch with a no-op fake agent over 200
    workspaces at 8 workers, against the same agent started 200 times through
    `xargs -P 8`; target at most 1.3x.

usage: bench/report_bench.py [BUILD_DIR] [--workspaces 200]
"""

import argparse
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent


def timed(argv, **kwargs):
    start = time.perf_counter()
    subprocess.run(argv, check=False, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, **kwargs)
    return time.perf_counter() - start


def best_of(runs, function):
    return min(function() for _ in range(runs))


def until_line(argv, marker, env):
    """Seconds until `marker` starts a line of the command's output; the
    command is interrupted then (its agent phase is not measured)."""
    start = time.perf_counter()
    process = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env,
                               start_new_session=True)
    elapsed = None
    for line in process.stdout:
        if line.startswith(marker):
            elapsed = time.perf_counter() - start
            break
    os.killpg(process.pid, signal.SIGINT)
    process.wait()
    if elapsed is None:
        sys.exit(f"{' '.join(argv)} never printed {marker!r}")
    return elapsed


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build", nargs="?", default=str(ROOT / "build"))
    parser.add_argument("--workspaces", type=int, default=200)
    args = parser.parse_args()
    opforge = str(Path(args.build).resolve() / "opforge")
    python = sys.executable
    env = dict(os.environ, OPFORGE_PYTHON=python)
    env.pop("ASCEND_TOOLKIT_HOME", None)
    print(f"load average before timing: {os.getloadavg()} on {os.cpu_count()} cores")

    with tempfile.TemporaryDirectory() as work_text:
        work = Path(work_text)
        # The state: report-batch's collection and renderings against status.
        subprocess.run([python, str(HERE / "status_bench_generate.py"), str(work / "batch"),
                        "--workspaces", str(args.workspaces), "--rounds", "20"], check=True)
        stub = work / "stub"
        stub.mkdir()
        (stub / "codex").write_text("#!/bin/sh\nexit 0\n")
        (stub / "codex").chmod(0o755)
        stub_env = dict(env, PATH=f"{stub}:{env['PATH']}")
        status = best_of(3, lambda: timed([opforge, "status", "-i", str(work / "batch")], env=stub_env))
        state = best_of(3, lambda: until_line([opforge, "report-batch", "-i", str(work / "batch")],
                                              b"Report-batch HTML written to:", stub_env))
        print(f"state: status {status:.3f} s, report-batch state+renderings {state:.3f} s, "
              f"ratio {state / status:.2f} (target <= 1.2)")

        # The overhead: whole batches with a no-op fake agent against xargs.
        agents = work / "agents"
        agents.mkdir()
        (agents / "codex").write_text(
            f"#!/bin/sh\nexec {python} {ROOT / 'tests/fakes/agent/fake_agent.py'} \"$@\"\n")
        (agents / "codex").chmod(0o755)
        scenario = work / "scenario.json"
        scenario.write_text(json.dumps({"stdin": "ignore", "steps": [
            {"action": "write_file", "path": "log_check_result.json",
             "text": json.dumps({"schema_version": 1, "overall": "PASS", "checks": [
                 {"id": "check-1", "name": "n", "result": "pass", "detail": None}]})},
            {"action": "write_file", "path": "report.md", "text": "# report\n"}]}))
        agent_env = dict(env, PATH=f"{agents}:{env['PATH']}", OPFORGE_FAKE_AGENT_NAME="codex",
                         OPFORGE_FAKE_AGENT_SCENARIO=str(scenario))
        agent_env.pop("OPFORGE_FAKE_AGENT_RECORD", None)

        def fresh_root(name):
            root = work / name
            if root.exists():
                shutil.rmtree(root)
            for i in range(args.workspaces):
                workspace = root / f"ws-{i:03d}"
                (workspace / "opt-round-1").mkdir(parents=True)
                (workspace / "opt-note.md").write_text("## Round 1\n")
            return root

        def direct():
            root = fresh_root("direct")
            listing = "\n".join(str(path) for path in sorted(root.iterdir())) + "\n"
            start = time.perf_counter()
            subprocess.run(["xargs", "-P", "8", "-I", "{}", "sh", "-c", "cd {} && codex exec --json -- audit </dev/null"],
                           input=listing.encode(), env=agent_env, check=True,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            return time.perf_counter() - start

        def command(argv):
            root = fresh_root("batch-agents")
            return timed([opforge, *argv(str(root)), "--no-stream-output"], env=agent_env)

        baseline = best_of(2, direct)
        log_check = best_of(2, lambda: command(lambda root: ["log-check-batch", "-i", root, "--concurrency", "8"]))
        report = best_of(2, lambda: command(lambda root: ["report-batch", "-i", root, "--report-workers", "8"]))
        print(f"overhead: xargs -P 8 {baseline:.2f} s; log-check-batch {log_check:.2f} s "
              f"(ratio {log_check / baseline:.2f}); report-batch {report:.2f} s (ratio {report / baseline:.2f}); "
              "target <= 1.3")
    print(f"load average after timing: {os.getloadavg()}")


if __name__ == "__main__":
    main()
