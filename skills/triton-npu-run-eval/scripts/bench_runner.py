"""Runs a benchmark harness against an operator, here or on a remote host.

The harness is started as `<python> <bench file> <operator file>` with
OPFORGE_OPERATOR_FILE, OPFORGE_BENCH_MODE, OPFORGE_PERF_FILE and
OPFORGE_PROFILE_DIR set (and ASCEND_RT_VISIBLE_DEVICES when NPU devices are
given). It writes its latencies to OPFORGE_PERF_FILE; the runner validates
that file and installs it at the perf path (`<stem>_perf.txt` beside the
operator, or the requested output).

run_local_bench -> [payload, perf file or None]
run_remote_bench -> [payload, perf file or None, remote work directory]
"""

import importlib.util
import os
import re
import shutil
import sys
import tempfile

import harness_files
import harness_process
import perf_artifacts
import remote_ops

BENCH_TIMEOUT = ("OPFORGE_BENCH_TIMEOUT_SECONDS", 900)
PERF_NAME = "perf.txt"
_DEVICE_PART = re.compile(r"^(\d+)(?:-(\d+))?$")


def resolve_bench_mode_default():
    return harness_files.DEFAULT_BENCH_MODE


def expand_npu_devices(text):
    """"0,2-3" -> "0,2,3"; ValueError for anything else."""
    if text is None or str(text).strip() == "":
        return None
    devices = []
    for part in str(text).split(","):
        match = _DEVICE_PART.match(part.strip())
        if not match:
            raise ValueError(f"Invalid NPU device list {text!r}: use ids and ranges such as "
                             f"0,2-3")
        first = int(match.group(1))
        last = int(match.group(2)) if match.group(2) is not None else first
        if last < first:
            raise ValueError(f"Invalid NPU device range {part.strip()!r} in {text!r}")
        for device in range(first, last + 1):
            if str(device) in devices:
                raise ValueError(f"NPU device {device} is listed twice in {text!r}")
            devices.append(str(device))
    return ",".join(devices)


def check_bench_mode(bench_file, bench_mode, local=True):
    """Refuses a mode the harness does not implement or, for local runs, a
    profiler this host does not have, before anything runs."""
    if bench_mode not in harness_files.BENCH_MODES:
        raise ValueError(f"Unsupported bench mode {bench_mode!r}; expected one of "
                         + ", ".join(harness_files.BENCH_MODES))
    declared = harness_files.declared_bench_modes(harness_files.parse_harness_metadata(bench_file))
    if declared and bench_mode not in declared:
        raise ValueError(f"Bench harness {os.path.basename(bench_file)} supports bench mode "
                         f"{', '.join(declared)}, not {bench_mode}; pass --bench-mode "
                         f"{declared[0]}")
    if not local:
        return
    if bench_mode == "torch-npu-profiler" and importlib.util.find_spec("torch_npu") is None:
        raise RuntimeError("Bench mode torch-npu-profiler needs the torch_npu package, which "
                           f"{harness_process.harness_python()} cannot import; use --bench-mode "
                           "perf-counter on a host without an NPU")
    if bench_mode == "msprof" and shutil.which("msprof") is None:
        raise RuntimeError("Bench mode msprof needs the msprof profiler of the Ascend toolkit, "
                           "which is not on PATH; use --bench-mode perf-counter on a host "
                           "without the toolkit")


def _install_perf(payload, produced, destination):
    if produced is None or not os.path.exists(produced):
        if payload["return_code"] == 0:
            harness_process.add_failure(payload, "The benchmark finished without writing "
                                                 "OPFORGE_PERF_FILE, so there is no perf file.")
        return None
    try:
        perf_artifacts.validate_perf_file(produced)
    except ValueError as error:
        harness_process.add_failure(
            payload, "The benchmark wrote a perf file that cannot be used, so none was kept: "
                     + str(error).replace(produced, "OPFORGE_PERF_FILE"))
        return None
    return harness_files.install_artifact(produced, destination)


class ProfileDirectory:
    """OPFORGE_BENCH_OUTPUT_DIR/<stem>-<mode>-<time> kept after the run, or
    a temporary directory that is not."""

    def __init__(self, operator_file, label):
        self.operator_file = operator_file
        self.label = label
        self.path = None
        self.kept = False

    def __enter__(self):
        root = harness_files.profile_root()
        stem = os.path.splitext(os.path.basename(self.operator_file))[0]
        if root:
            self.path = os.path.join(root, f"{stem}-{self.label}-{harness_files.utc_stamp()}")
            os.makedirs(self.path)
            self.kept = True
        else:
            self.path = tempfile.mkdtemp(prefix=f"opforge-{self.label}-")
        return self

    def __exit__(self, *exc):
        if not self.kept:
            shutil.rmtree(self.path, ignore_errors=True)
        else:
            try:
                os.rmdir(self.path)  # only when the run left nothing in it
            except OSError:
                pass
        return False


def run_local_bench(bench_file, operator_file, bench_mode, npu_devices=None, verbose=False,
                    output=None):
    bench_file = harness_files.require_file(bench_file, "Bench file")
    operator_file = harness_files.require_file(operator_file, "Operator file")
    devices = expand_npu_devices(npu_devices)
    check_bench_mode(bench_file, bench_mode)
    destination = harness_files.perf_output_path(operator_file, output)
    limit = harness_process.timeout_seconds(*BENCH_TIMEOUT)
    if harness_process.debug_enabled():
        harness_process.print_device_diagnostics(devices=devices)
    with tempfile.TemporaryDirectory(prefix="opforge-bench-") as scratch, \
            ProfileDirectory(operator_file, bench_mode) as profile:
        produced = os.path.join(scratch, PERF_NAME)
        updates = {"OPFORGE_OPERATOR_FILE": operator_file, "OPFORGE_BENCH_MODE": bench_mode,
                   "OPFORGE_PERF_FILE": produced, "OPFORGE_PROFILE_DIR": profile.path}
        if devices is not None:
            updates["ASCEND_RT_VISIBLE_DEVICES"] = devices
        argv = [harness_process.harness_python(), bench_file, operator_file]
        if verbose:
            harness_process.progress(sys.stderr, "running " + " ".join(argv)
                                     + (f" (profiler output kept in {profile.path})"
                                        if profile.kept else ""))
        payload = harness_process.run_process(
            argv, env=harness_process.harness_environment(updates),
            cwd=os.path.dirname(bench_file), timeout=limit,
            timeout_variable=BENCH_TIMEOUT[0], label="Benchmark harness")
        perf_file = _install_perf(payload, produced, destination)
    return [payload, perf_file]


def run_remote_bench(bench_file, operator_file, bench_mode, remote, remote_workdir=None,
                     npu_devices=None, keep_remote_workdir=False, verbose=False, stream=None,
                     output=None):
    """With verbose, the harness output is shown on `stream` as it arrives."""
    bench_file = harness_files.require_file(bench_file, "Bench file")
    operator_file = harness_files.require_file(operator_file, "Operator file")
    devices = expand_npu_devices(npu_devices)
    check_bench_mode(bench_file, bench_mode, local=False)
    destination = harness_files.perf_output_path(operator_file, output)
    limit, variable = remote_ops.harness_limit(*BENCH_TIMEOUT)
    with remote_ops.RemoteSession(remote, remote_workdir, keep_remote_workdir, verbose,
                                  stream) as session:
        if harness_process.debug_enabled():
            session.device_diagnostics(stream)
        env = {"OPFORGE_OPERATOR_FILE": "{operator}", "OPFORGE_BENCH_MODE": bench_mode,
               "OPFORGE_PERF_FILE": "{artifacts}/" + PERF_NAME,
               "OPFORGE_PROFILE_DIR": "{artifacts}/profile"}
        if devices is not None:
            env["ASCEND_RT_VISIBLE_DEVICES"] = devices
        payload, fetched = remote_ops.run_harness_remotely(
            session, bench_file, operator_file, env, timeout=limit, timeout_variable=variable,
            label="Benchmark harness", stdout_sink=stream if verbose else None)
        perf_file = _install_perf(payload, os.path.join(fetched, PERF_NAME), destination)
        _keep_profile_output(os.path.join(fetched, "profile"), operator_file, bench_mode)
        workspace = session.directory
    return [payload, perf_file, workspace]


def _keep_profile_output(fetched_profile, operator_file, bench_mode):
    root = harness_files.profile_root()
    if not root or not os.path.isdir(fetched_profile) or not os.listdir(fetched_profile):
        return None
    stem = os.path.splitext(os.path.basename(operator_file))[0]
    target = os.path.join(root, f"{stem}-{bench_mode}-{harness_files.utc_stamp()}")
    os.makedirs(root, exist_ok=True)
    shutil.copytree(fetched_profile, target)
    return target
