"""Profile collection for benchmark harnesses and the report over it.

profile-bench runs the harness under Python's cProfile with
OPFORGE_BENCH_MODE=perf-counter, OPFORGE_CASE_ID and OPFORGE_KERNEL_NAME
(empty when not given) and OPFORGE_PROFILE_DIR, all output going to a
profile directory: `harness.pstats`, the harness's `perf.txt` and
`summary.txt`. The directory is `<OPFORGE_BENCH_OUTPUT_DIR or
./opforge-profiles>/<operator stem>-profile-<UTC time>`.
"""

import io
import json
import os
import pstats
import shutil
import sys

import harness_files
import harness_process
import perf_artifacts
import remote_ops

PROFILE_TIMEOUT = ("OPFORGE_PROFILE_TIMEOUT_SECONDS", 900)
STATS_NAME = "harness.pstats"
SUMMARY_NAME = "summary.txt"
DEFAULT_TOP = 20
REPORT_FORMATS = ("text", "json")


def _profile_directory(operator_file):
    root = harness_files.profile_root() or os.path.abspath("opforge-profiles")
    stem = os.path.splitext(os.path.basename(operator_file))[0]
    path = os.path.join(root, f"{stem}-profile-{harness_files.utc_stamp()}")
    os.makedirs(path)
    return path


def profile_bench(bench_file, operator_file, case_id=None, kernel_name=None, target_op=None,
                  remote=None, remote_workdir=None, keep_remote_workdir=False, verbose=False,
                  stream=None):
    """-> [payload, profile directory, remote work directory or None]"""
    bench_file = harness_files.require_file(bench_file, "Bench file")
    operator_file = harness_files.require_file(operator_file, "Operator file")
    directory = _profile_directory(operator_file)
    filters = {"OPFORGE_BENCH_MODE": "perf-counter", "OPFORGE_CASE_ID": case_id or "",
               "OPFORGE_KERNEL_NAME": kernel_name or ""}
    workspace = None
    if remote:
        limit, variable = remote_ops.harness_limit(*PROFILE_TIMEOUT)
        with remote_ops.RemoteSession(remote, remote_workdir, keep_remote_workdir, verbose,
                                      stream) as session:
            env = dict(filters, OPFORGE_OPERATOR_FILE="{operator}",
                       OPFORGE_PROFILE_DIR="{artifacts}/profile",
                       OPFORGE_PERF_FILE="{artifacts}/profile/perf.txt")
            payload, fetched = remote_ops.run_harness_remotely(
                session, bench_file, operator_file, env, timeout=limit,
                timeout_variable=variable, label="Profile run", profile=True)
            shutil.copytree(os.path.join(fetched, "profile"), directory, dirs_exist_ok=True)
            workspace = session.directory
    else:
        limit = harness_process.timeout_seconds(*PROFILE_TIMEOUT)
        env = harness_process.harness_environment(dict(
            filters, OPFORGE_OPERATOR_FILE=operator_file, OPFORGE_PROFILE_DIR=directory,
            OPFORGE_PERF_FILE=os.path.join(directory, "perf.txt")))
        argv = [harness_process.harness_python(), "-m", "cProfile", "-o",
                os.path.join(directory, STATS_NAME), bench_file, operator_file]
        payload = harness_process.run_process(
            argv, env=env, cwd=os.path.dirname(bench_file), timeout=limit,
            timeout_variable=PROFILE_TIMEOUT[0], label="Profile run")
    if os.path.isfile(os.path.join(directory, STATS_NAME)):
        summary = profile_report(directory, target_op)
        harness_files.write_text_atomically(os.path.join(directory, SUMMARY_NAME), summary)
    elif payload["return_code"] == 0:
        harness_process.add_failure(payload, "The profile run left no profile data.")
    return [payload, directory, workspace]


def _function_rows(stats, target_op):
    rows = []
    for (filename, line, function), (_, calls, own, cumulative, _) in stats.stats.items():
        if target_op and target_op.lower() not in f"{filename}:{function}".lower():
            continue
        rows.append({"function": function, "file": filename, "line": line, "calls": calls,
                     "own_seconds": own, "cumulative_seconds": cumulative})
    rows.sort(key=lambda row: (-row["cumulative_seconds"], row["function"]))
    return rows


def profile_report(profile_dir, target_op=None, format=None, top=None):
    """A summary of a profile directory as text (default) or JSON."""
    report_format = format or "text"
    if report_format not in REPORT_FORMATS:
        raise ValueError(f"Unsupported report format {report_format!r}; expected text or json")
    count = DEFAULT_TOP if top is None else int(top)
    if count <= 0:
        raise ValueError(f"--top must be a positive number, got {top}")
    profile_dir = os.path.abspath(os.path.expanduser(os.fspath(profile_dir)))
    if not os.path.isdir(profile_dir):
        raise FileNotFoundError(f"Profile directory does not exist: {profile_dir}")
    stats_path = os.path.join(profile_dir, STATS_NAME)
    if not os.path.isfile(stats_path):
        raise ValueError(f"No profile data in {profile_dir}: {STATS_NAME} is missing")
    try:
        stats = pstats.Stats(stats_path, stream=io.StringIO())
    except Exception as error:  # pstats raises whatever marshal raises
        raise ValueError(f"Unreadable profile data {stats_path}: {error}") from None
    rows = _function_rows(stats, target_op)
    perf_path = os.path.join(profile_dir, "perf.txt")
    latencies, latency_note = None, None
    if os.path.isfile(perf_path):
        try:
            latencies = perf_artifacts.parse_perf_file(perf_path)
        except ValueError as error:
            latency_note = str(error)

    if report_format == "json":
        return json.dumps({"profile_dir": profile_dir, "target_op": target_op,
                           "total_seconds": stats.total_tt, "functions": rows[:count],
                           "latencies_us": latencies, "latency_error": latency_note},
                          indent=2) + "\n"
    matching = f" matching {target_op!r}" if target_op else ""
    lines = [f"Profile of {profile_dir}",
             f"Total profiled time: {stats.total_tt:.6f} s",
             f"Top {min(count, len(rows))} of {len(rows)} functions{matching} by cumulative time:",
             f"  {'cumulative_s':>12}  {'own_s':>10}  {'calls':>8}  function"]
    for row in rows[:count]:
        location = f"{os.path.basename(row['file'])}:{row['line']}" if row["line"] else row["file"]
        lines.append(f"  {row['cumulative_seconds']:12.6f}  {row['own_seconds']:10.6f}  "
                     f"{row['calls']:8d}  {row['function']} ({location})")
    if latencies:
        lines.append("Latencies from the profiled run (us):")
        lines.extend(f"  {entry_id}: {value:.3f}" for entry_id, value in latencies.items())
    elif latency_note:
        lines.append(f"Latencies unavailable: {latency_note}")
    return "\n".join(lines) + "\n"


def print_profile_report(profile_dir, target_op=None, format=None, top=None):
    sys.stdout.write(profile_report(profile_dir, target_op, format, top))
    sys.stdout.flush()
    return 0
