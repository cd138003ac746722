#!/usr/bin/env python3
"""Command-line entry of the run-eval skill, for agents and the run-eval MCP
server.

    run-command.py run-test-baseline --test-file T --operator-file O [--test-mode M]
    run-command.py run-test-optimize --test-file T --operator-file O [--test-mode M]
                                     [--ref-result X | --ref-operator-file F]
    run-command.py run-bench --bench-file B --operator-file O [--bench-mode M]
                             [--npu-devices D] [-o PERF]
    run-command.py profile-bench --bench-file B --operator-file O [--case-id C]
                                 [--kernel-name K] [--target-op P]
    run-command.py profile-report --profile-dir D [--target-op P] [--format text|json] [--top N]
    run-command.py compare-perf --baseline A --compare C [--skip-error] [--metric-source S]

Run subcommands also take --remote, --remote-workdir (falling back to the
remote variables agents inherit), --keep-remote-workdir and --verbose.
Artifacts are announced on stdout with the lines "Archived result: ",
"Perf file: ", "Profile directory: " and "Remote workspace: ". Exit status:
the run's return code (or the comparison's), 1 for a failure reported on
stderr, 2 for bad arguments.
"""

import argparse
import os
import sys
import traceback

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import bench_runner  # noqa: E402
import compare_result  # noqa: E402
import harness_files  # noqa: E402
import harness_process  # noqa: E402
import perf_artifacts  # noqa: E402
import profile_runner  # noqa: E402
import remote_ops  # noqa: E402
import test_runner  # noqa: E402

RESULT_HINT = ("Hint: use `compare-result` to inspect this archived result instead of "
               "reading it directly.")
PERF_HINT = ("Hint: use `compare-perf` to inspect this perf artifact instead of reading it "
             "directly.")


class CommandError(Exception):
    """A failure reported as one line on stderr, exit status 1."""


def _write(stream, text):
    if text:
        stream.write(text if text.endswith("\n") else text + "\n")
        stream.flush()


def _say(line):
    print(line)
    sys.stdout.flush()


def _existing(parser, text, what):
    if text is None:
        return None
    path = os.path.abspath(os.path.expanduser(text))
    if not os.path.exists(path):
        parser.error(f"{what} path does not exist: {path}")
    return path


def _remote(args):
    return remote_ops.resolve_remote_settings(args.remote, args.remote_workdir)


def _run_test(args, operator_file, test_mode, remote, remote_workdir):
    """Runs the test once and prints its report; returns (code, archive)."""
    if remote:
        payload, archived, workspace = test_runner.run_remote_test(
            args.test_file, operator_file, test_mode, remote, remote_workdir,
            args.keep_remote_workdir, args.verbose, sys.stderr if args.verbose else None)
    else:
        payload, archived = test_runner.run_local_test(args.test_file, operator_file, test_mode,
                                                       args.verbose)
        workspace = None
    _write(sys.stdout, payload["stdout"])
    _write(sys.stderr, payload["stderr"])
    _say(f"Return code: {payload['return_code']}")
    if archived:
        _say(f"Archived result: {archived}")
    if workspace and args.keep_remote_workdir:
        _say(f"Remote workspace: {workspace}")
    return payload["return_code"], archived


def _test_mode(args):
    if args.test_mode:
        return args.test_mode
    mode = test_runner.parse_test_metadata(args.test_file).get("test-mode")
    if mode not in harness_files.TEST_MODES:
        raise CommandError(f"Test metadata is missing required 'test-mode' entry: "
                           f"{args.test_file}")
    return mode


def command_run_test_baseline(parser, args):
    test_mode = _test_mode(args)
    remote, workdir = _remote(args)
    code, archived = _run_test(args, args.operator_file, test_mode, remote, workdir)
    if archived:
        _say(RESULT_HINT)
    return code


def command_run_test_optimize(parser, args):
    test_mode = _test_mode(args)
    remote, workdir = _remote(args)
    if args.ref_result and args.ref_operator_file:
        parser.error("run-test differential mode accepts at most one of --ref-result or "
                     "--ref-operator-file")
    if args.ref_result and test_mode != "differential":
        parser.error("--ref-result is supported only with --test-mode differential")
    if args.ref_operator_file and test_mode != "differential":
        parser.error("--ref-operator-file is supported only with --test-mode differential")
    reference = args.ref_result
    if args.ref_operator_file:
        reference = harness_files.archived_result_path(args.ref_operator_file)
        if not os.path.isfile(reference):
            code, archived = _run_test(args, args.ref_operator_file, test_mode, remote, workdir)
            if code != 0 or not archived:
                return 1
            reference = archived
    code, archived = _run_test(args, args.operator_file, test_mode, remote, workdir)
    if archived:
        if reference:
            return compare_result.compare_result_files(reference, archived)
        _say(RESULT_HINT)
    elif reference:
        print("Differential run-test did not produce an archived result required for "
              "automatic comparison.", file=sys.stderr)
        return 1
    return code


def command_run_bench(parser, args):
    bench_mode = args.bench_mode
    if not bench_mode:
        declared = harness_files.declared_bench_modes(
            harness_files.parse_harness_metadata(args.bench_file))
        bench_mode = declared[0] if declared else bench_runner.resolve_bench_mode_default()
    remote, workdir = _remote(args)
    if remote:
        payload, perf_file, workspace = bench_runner.run_remote_bench(
            args.bench_file, args.operator_file, bench_mode, remote, workdir, args.npu_devices,
            args.keep_remote_workdir, args.verbose, sys.stderr if args.verbose else None,
            args.output)
    else:
        payload, perf_file = bench_runner.run_local_bench(
            args.bench_file, args.operator_file, bench_mode, args.npu_devices, args.verbose,
            args.output)
        workspace = None
    _write(sys.stdout, payload["stdout"])
    _write(sys.stderr, payload["stderr"])
    _say(f"Return code: {payload['return_code']}")
    if workspace and args.keep_remote_workdir:
        _say(f"Remote workspace: {workspace}")
    if perf_file:
        _say(f"Perf file: {perf_file}")
        _say(PERF_HINT)
    return payload["return_code"]


def command_profile_bench(parser, args):
    remote, workdir = _remote(args)
    payload, directory, workspace = profile_runner.profile_bench(
        args.bench_file, args.operator_file, args.case_id, args.kernel_name, args.target_op,
        remote, workdir, args.keep_remote_workdir, args.verbose,
        sys.stderr if args.verbose else None)
    _write(sys.stdout, payload["stdout"])
    _write(sys.stderr, payload["stderr"])
    summary = os.path.join(directory, profile_runner.SUMMARY_NAME)
    if os.path.isfile(summary):
        with open(summary, encoding="utf-8") as handle:
            _write(sys.stdout, handle.read())
    _say(f"Return code: {payload['return_code']}")
    if workspace and args.keep_remote_workdir:
        _say(f"Remote workspace: {workspace}")
    _say(f"Profile directory: {directory}")
    return payload["return_code"]


def command_profile_report(parser, args):
    return profile_runner.print_profile_report(args.profile_dir, args.target_op, args.format,
                                               args.top)


def command_compare_perf(parser, args):
    return perf_artifacts.compare_perf_files(args.baseline, args.compare, args.skip_error,
                                             args.metric_source)


def _add_remote(sub):
    sub.add_argument("--remote", help="Remote execution target (falls back to the remote "
                                      "target variable).")
    sub.add_argument("--remote-workdir", help="Remote workspace root.")
    sub.add_argument("--keep-remote-workdir", action="store_true",
                     help="Keep the remote work directory and print it.")
    sub.add_argument("--verbose", action="store_true", help="Show progress on stderr.")


def build_parser():
    parser = argparse.ArgumentParser(prog="run-command.py",
                                     description="Run and compare Triton NPU harnesses.")
    subs = parser.add_subparsers(dest="subcommand", required=True, metavar="SUBCOMMAND")

    for name, optimize in (("run-test-baseline", False), ("run-test-optimize", True)):
        sub = subs.add_parser(name, help="Run a test harness against an operator.")
        sub.add_argument("--test-file", required=True)
        sub.add_argument("--operator-file", required=True)
        sub.add_argument("--test-mode", choices=harness_files.TEST_MODES)
        if optimize:
            sub.add_argument("--ref-result", "--baseline-result", dest="ref_result")
            sub.add_argument("--ref-operator-file", "--baseline-operator-file",
                             dest="ref_operator_file")
        _add_remote(sub)

    sub = subs.add_parser("run-bench", help="Run a benchmark harness and keep its perf file.")
    sub.add_argument("--bench-file", required=True)
    sub.add_argument("--operator-file", required=True)
    sub.add_argument("--bench-mode", choices=harness_files.BENCH_MODES)
    sub.add_argument("--npu-devices")
    sub.add_argument("-o", "--output")
    _add_remote(sub)

    sub = subs.add_parser("profile-bench", help="Collect a profile of a benchmark harness.")
    sub.add_argument("--bench-file", required=True)
    sub.add_argument("--operator-file", required=True)
    sub.add_argument("--case-id")
    sub.add_argument("--kernel-name")
    sub.add_argument("--target-op")
    _add_remote(sub)

    sub = subs.add_parser("profile-report", help="Summarise an existing profile directory.")
    sub.add_argument("--profile-dir", required=True)
    sub.add_argument("--target-op")
    sub.add_argument("--format", choices=profile_runner.REPORT_FORMATS)
    sub.add_argument("--top", type=int)

    sub = subs.add_parser("compare-perf", help="Compare two perf artifacts.")
    sub.add_argument("--baseline", required=True)
    sub.add_argument("--compare", required=True)
    sub.add_argument("--skip-error", "--skip-latency-errors", dest="skip_error",
                     action="store_true")
    sub.add_argument("--metric-source", choices=perf_artifacts.METRIC_SOURCES, default="auto")
    return parser


COMMANDS = {
    "run-test-baseline": command_run_test_baseline,
    "run-test-optimize": command_run_test_optimize,
    "run-bench": command_run_bench,
    "profile-bench": command_profile_bench,
    "profile-report": command_profile_report,
    "compare-perf": command_compare_perf,
}

_PATH_OPTIONS = (("test_file", "Test file"), ("bench_file", "Bench file"),
                 ("operator_file", "Operator file"), ("ref_result", "Reference result"),
                 ("ref_operator_file", "Reference operator file"),
                 ("baseline", "Baseline perf"), ("compare", "Compare perf"),
                 ("profile_dir", "Profile directory"))


def main(argv=None):
    parser = build_parser()
    args = parser.parse_args(argv)
    sub = parser._subparsers._group_actions[0].choices[args.subcommand]
    for dest, what in _PATH_OPTIONS:
        if hasattr(args, dest):
            setattr(args, dest, _existing(sub, getattr(args, dest), what))
    try:
        return COMMANDS[args.subcommand](sub, args)
    except (CommandError, ValueError, OSError, RuntimeError) as error:
        if harness_process.debug_enabled():
            traceback.print_exc()
        sys.stdout.flush()
        print(f"run-command.py {args.subcommand}: error: {error}", file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main())
