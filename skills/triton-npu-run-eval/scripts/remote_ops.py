"""Runs on a remote host: a per-run work directory created with ssh, files
copied with scp, the harness run with ssh, artifacts copied back, the
directory removed unless the caller keeps it.

Every word of a remote command is quoted for the remote shell, and files are
stored remotely under sanitised names, so that local file names with spaces
or shell metacharacters neither break a run nor execute anything there.
"""

import os
import re
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import time

import harness_process
from harness_process import progress, timeout_seconds

REMOTE_PYTHON_VARIABLE = "OPFORGE_REMOTE_PYTHON"
DEVICE_VARIABLE = "ASCEND_RT_VISIBLE_DEVICES"
SSH_TIMEOUT = ("OPFORGE_SSH_TIMEOUT_SECONDS", 120)
SCP_TIMEOUT = ("OPFORGE_SCP_TIMEOUT_SECONDS", 300)
EVAL_TIMEOUT = ("OPFORGE_EVAL_TIMEOUT_SECONDS", 900)

# Paths we hand to scp must mean the same thing whether scp passes them
# through a remote shell (legacy protocol) or not (SFTP protocol).
_SAFE_REMOTE_PATH = re.compile(r"^/[A-Za-z0-9._/+@%=,-]*$")
_UNSAFE_NAME_CHARACTERS = re.compile(r"[^A-Za-z0-9._-]")
# Made with the work directory, so copies need no extra round trip.
SUBFOLDERS = ("artifacts/profile",)


def remote_file_name(local_path):
    """A name for the remote copy that no shell or glob can misread."""
    name = _UNSAFE_NAME_CHARACTERS.sub("_", os.path.basename(os.fspath(local_path)))
    if not name or name[0] in ".-":
        name = "f" + name
    return name


def _remote_path_text(path):
    """A remote path for the remote shell; a leading ~ stays expandable."""
    if path == "~":
        return '"$HOME"'
    if path.startswith("~/"):
        return '"$HOME"/' + shlex.quote(path[2:])
    return shlex.quote(path)


_SAFE_REMOTE_ROOT = re.compile(r"^(/|~/|~$)[A-Za-z0-9._/+@%=,-]*$")


def check_remote_workdir(remote_workdir):
    """Refuses, before anything happens on the remote host, a workdir whose run
    directories could not be passed to scp safely or that is not absolute."""
    if remote_workdir and not _SAFE_REMOTE_ROOT.match(remote_workdir):
        raise ValueError(f"Remote workdir {remote_workdir} cannot be used: use an absolute path "
                         "(or one under ~/) made of letters, digits and . _ - / + @ % = ,")


def resolve_remote_settings(remote, remote_workdir):
    """Explicit values first, then the variables agents inherit."""
    import remote_execution_env
    return remote_execution_env.resolve_remote_execution(remote, remote_workdir)


def _sftp_unavailable(stderr_text):
    text = stderr_text.lower()
    return "subsystem request failed" in text or "connection closed" in text


class RemoteSession:
    """One per-run work directory on `remote`.

    Use as a context manager; leaving removes the remote directory unless
    `keep` is true, and always removes the local staging directory.
    """

    def __init__(self, remote, remote_workdir=None, keep=False, verbose=False, stream=None):
        from run_runtime import parse_remote_spec
        spec = parse_remote_spec(remote)
        self.remote = remote
        self.user_host = spec["user_host"]
        self.port = spec.get("port")
        check_remote_workdir(remote_workdir)
        self.root = remote_workdir or None
        self.keep = bool(keep)
        self.verbose = bool(verbose)
        self.stream = stream
        self.directory = None
        self._local = None
        self._ssh_limit = timeout_seconds(*SSH_TIMEOUT)
        # scp speaks SFTP by default; a server without the SFTP subsystem
        # gets the classic protocol, which our safe remote paths allow.
        self._scp_legacy = False
        self._master = None
        self._harness_pid_file = None  # set while a remote run may be going on
        self._socket = None
        self._socket_folder = None
        self._scp_limit = timeout_seconds(*SCP_TIMEOUT)

    # -- context ---------------------------------------------------------
    def __enter__(self):
        self._local = tempfile.mkdtemp(prefix="opforge-remote-")
        try:
            self._start_master()
            self._create_directory()
        except BaseException:
            self._stop_master()
            shutil.rmtree(self._local, ignore_errors=True)
            raise
        return self

    def __exit__(self, *exc):
        try:
            if self._harness_pid_file:
                self._stop_remote_run()
            if self.directory and not self.keep:
                self._remove_directory()
        finally:
            self._stop_master()
            shutil.rmtree(self._local, ignore_errors=True)
        return False

    # One authenticated connection carries every ssh and scp call of the
    # session, instead of a handshake per step.
    def _start_master(self):
        folder = self._local
        if len(os.path.join(folder, "mux")) > 100:  # unix socket paths are short
            folder = self._socket_folder = tempfile.mkdtemp(prefix="opforge-mux-", dir="/tmp")
        self._socket = os.path.join(folder, "mux")
        log_path = os.path.join(self._local, "master.log")
        argv = ["ssh", "-N", "-o", "BatchMode=yes", "-o", f"ConnectTimeout={self._connect_limit()}",
                "-o", "ControlMaster=yes", "-o", f"ControlPath={self._socket}",
                "-o", "ControlPersist=no"]
        if self.port:
            argv += ["-p", str(self.port)]
        argv += ["--", self.user_host]
        with open(log_path, "wb") as log:
            try:
                self._master = subprocess.Popen(argv, stdin=subprocess.DEVNULL,
                                                stdout=subprocess.DEVNULL, stderr=log,
                                                start_new_session=True, close_fds=True)
            except FileNotFoundError:
                raise RuntimeError("Cannot start ssh: program not found") from None
        deadline = time.monotonic() + self._ssh_limit
        while not os.path.exists(self._socket):
            if self._master.poll() is not None:
                with open(log_path, encoding="utf-8", errors="replace") as log:
                    detail = log.read().strip() or f"ssh exited with status {self._master.returncode}"
                self._master = None
                raise RuntimeError(f"Cannot reach remote host {self.remote}: {detail}")
            if time.monotonic() > deadline:
                raise RuntimeError(f"Connecting to {self.remote} timed out after "
                                   f"{harness_process.format_seconds(self._ssh_limit)} seconds "
                                   f"({SSH_TIMEOUT[0]})")
            time.sleep(0.05)
        self.note(f"connected to {self.user_host}")

    def _stop_master(self):
        master, self._master = self._master, None
        if master is not None and master.poll() is None:
            try:
                os.killpg(master.pid, signal.SIGTERM)
                master.wait(timeout=5)
            except (ProcessLookupError, PermissionError):
                pass
            except subprocess.TimeoutExpired:
                os.killpg(master.pid, signal.SIGKILL)
                master.wait()
        if self._socket_folder:
            shutil.rmtree(self._socket_folder, ignore_errors=True)
            self._socket_folder = None

    def _connect_limit(self):
        return int(min(self._ssh_limit, 30)) or 1

    def _connection_options(self):
        options = ["-o", "BatchMode=yes", "-o", f"ConnectTimeout={self._connect_limit()}"]
        if self._master is not None:
            options += ["-o", "ControlMaster=no", "-o", f"ControlPath={self._socket}"]
        return options

    @property
    def local_staging(self):
        return self._local

    def note(self, message):
        if self.verbose:
            progress(self.stream, message)

    # -- plumbing --------------------------------------------------------
    def _ssh_argv(self, command):
        argv = ["ssh"] + self._connection_options()
        if self.port:
            argv += ["-p", str(self.port)]
        return argv + ["--", self.user_host, command]

    def _scp_argv(self, sources, destination, recursive=False):
        argv = ["scp", "-q"] + self._connection_options()
        if self._scp_legacy:
            argv.append("-O")
        if recursive:
            argv.append("-r")
        if self.port:
            argv += ["-P", str(self.port)]
        return argv + ["--"] + list(sources) + [destination]

    def _remote_spec(self, path):
        return f"{self.user_host}:{path}"

    def _check(self, payload, action):
        if payload["stalled"]:
            raise RuntimeError(f"{action} on {self.remote} timed out: "
                               + payload["stderr"].strip().splitlines()[-1])
        if payload["return_code"] != 0:
            detail = payload["stderr"].strip() or payload["stdout"].strip() \
                or f"exit status {payload['return_code']}"
            if payload["return_code"] == 255:
                raise RuntimeError(f"Cannot reach remote host {self.remote}: {detail}")
            raise RuntimeError(f"{action} on {self.remote} failed: {detail}")
        return payload

    def ssh(self, command, action, *, timeout=None, variable=None, stdout_sink=None):
        """Runs one remote shell command (already quoted); a failure to reach
        the host or a non-zero status raises RuntimeError."""
        payload = self.ssh_payload(command, timeout=timeout, variable=variable,
                                   stdout_sink=stdout_sink, label=f"ssh ({action})")
        return self._check(payload, action)

    def ssh_payload(self, command, *, timeout=None, variable=None, stdout_sink=None,
                    label="ssh"):
        return harness_process.run_process(
            self._ssh_argv(command),
            timeout=timeout or self._ssh_limit,
            timeout_variable=variable or SSH_TIMEOUT[0],
            label=label, stdout_sink=stdout_sink)

    def _create_directory(self):
        if self.root:
            root = self.root.rstrip("/") or "/"
            template = _remote_path_text(root.rstrip("/") + "/opforge-run.XXXXXXXX")
            command = f"mkdir -p -- {_remote_path_text(root)} && d=$(mktemp -d -- {template})"
        else:
            command = "d=$(mktemp -d -- /tmp/opforge-run.XXXXXXXX)"
        subfolders = " ".join(f'"$d"/{name}' for name in SUBFOLDERS)
        command += f' && mkdir -p -- {subfolders} && printf "%s\\n" "$d"'
        payload = self.ssh(command, "creating the remote work directory")
        directory = payload["stdout"].strip().splitlines()[-1] if payload["stdout"].strip() else ""
        if not directory.startswith("/"):
            raise RuntimeError(f"Unexpected reply while creating the remote work directory on "
                               f"{self.remote}: {payload['stdout'].strip()!r}")
        self.directory = directory
        if not _SAFE_REMOTE_PATH.match(directory):
            self._remove_directory()
            self.directory = None
            raise ValueError(f"Remote workdir {self.root} leads to the path {directory!r}, which "
                             "cannot be passed to scp safely; use a remote workdir made of "
                             "letters, digits and . _ - / + @ % = ,")
        self.note(f"remote work directory {self.user_host}:{directory}")

    def _cleanup_limit(self):
        # Leaving after an interrupt must not wait long for a host that hangs.
        return min(self._ssh_limit, 20)

    def _stop_remote_run(self):
        """Ends a remote run we stopped waiting for (interrupted): the local ssh
        client going away does not end the command on the other side."""
        pid_file = shlex.quote(self._harness_pid_file)
        self._harness_pid_file = None
        try:
            self.ssh(f"test -s {pid_file} && kill -TERM -- \"-$(cat -- {pid_file})\" 2>/dev/null; true",
                     "stopping the remote run", timeout=self._cleanup_limit())
            self.note("stopped the remote run")
        except (RuntimeError, ValueError) as error:
            progress(self.stream or sys.stderr,
                     f"warning: could not stop the remote run on {self.user_host}: {error}")

    def _remove_directory(self):
        try:
            self.ssh(f"rm -rf -- {shlex.quote(self.directory)}", "removing the remote work directory",
                     timeout=self._cleanup_limit())
            self.note(f"removed {self.user_host}:{self.directory}")
        except (RuntimeError, ValueError) as error:
            progress(self.stream or sys.stderr,
                     f"warning: could not remove {self.user_host}:{self.directory}: {error}")

    def path(self, *parts):
        return "/".join([self.directory] + [p.strip("/") for p in parts])

    # -- operations ------------------------------------------------------
    def upload(self, files):
        """Copies local files to <dir>/<relative> in one transfer; `files` maps
        relative remote paths (sanitised names only) to local paths. Returns
        the remote path of each."""
        staging = os.path.join(self._local, "upload")
        tops = []
        for relative, local_path in files.items():
            target = os.path.join(staging, *relative.split("/"))
            os.makedirs(os.path.dirname(target), exist_ok=True)
            shutil.copyfile(local_path, target)
            self.note(f"copy {local_path} -> {self.user_host}:{self.path(relative)}")
            top = relative.split("/")[0]
            if top not in tops:
                tops.append(top)
        payload = self._scp(lambda: self._scp_argv([os.path.join(staging, top) for top in tops],
                                                   self._remote_spec(self.directory),
                                                   recursive=True))
        self._check(payload, "copying files")
        shutil.rmtree(staging, ignore_errors=True)
        return {relative: self.path(relative) for relative in files}

    def _scp(self, build_argv):
        payload = harness_process.run_process(build_argv(), timeout=self._scp_limit,
                                              timeout_variable=SCP_TIMEOUT[0], label="scp")
        if payload["return_code"] != 0 and not payload["stalled"] and not self._scp_legacy \
                and _sftp_unavailable(payload["stderr"]):
            self._scp_legacy = True
            self.note("the server offers no SFTP subsystem; copying with the classic scp protocol")
            payload = harness_process.run_process(build_argv(), timeout=self._scp_limit,
                                                  timeout_variable=SCP_TIMEOUT[0], label="scp")
        return payload

    def fetch_directory(self, remote_relative, local_parent):
        """Copies <dir>/<remote_relative> (a directory) below local_parent and
        returns the local copy."""
        source = self.path(remote_relative)
        self.note(f"copy {self.user_host}:{source} -> {local_parent}")
        payload = self._scp(lambda: self._scp_argv([self._remote_spec(source)],
                                                   os.path.abspath(local_parent), recursive=True))
        self._check(payload, "copying artifacts back")
        return os.path.join(local_parent, os.path.basename(source))

    def run(self, argv, env, *, cwd_relative, timeout, timeout_variable, label,
            stdout_sink=None):
        """Runs argv (remote words) in <dir>/<cwd_relative> with env set and a
        remote `timeout` bound; returns the run payload of the remote command."""
        assignments = [shlex.quote(f"{key}={value}") for key, value in env.items()]
        limit = harness_process.format_seconds(timeout)
        # The shell's pid becomes timeout's (exec), which leads the run's
        # process group: a SIGTERM to it ends the whole run.
        pid_file = self.path(".run-pid")
        command = (f"cd -- {shlex.quote(self.path(cwd_relative))} && echo $$ > {shlex.quote(pid_file)} && exec env "
                   + " ".join(assignments)
                   + f" timeout -k 5 {limit} " + " ".join(shlex.quote(word) for word in argv))
        self.note(f"run on {self.user_host}: {command}")
        self._harness_pid_file = pid_file
        payload = self.ssh_payload(command, timeout=timeout + self._ssh_limit,
                                   variable=timeout_variable, stdout_sink=stdout_sink,
                                   label=label)
        if not payload["stalled"]:
            self._harness_pid_file = None  # the run ended on its own
        if payload["return_code"] == 255 and not payload["stalled"]:
            raise RuntimeError(f"Cannot reach remote host {self.remote}: "
                               + (payload["stderr"].strip() or "ssh failed"))
        if payload["return_code"] == harness_process.TIMEOUT_EXIT_CODE and not payload["stalled"]:
            payload["stalled"] = True
            harness_process.add_failure(
                payload, f"{label} timed out after {limit} seconds ({timeout_variable}) on "
                         f"{self.remote}; its processes were stopped.")
        return payload

    def device_diagnostics(self, stream):
        command = ("if command -v npu-smi >/dev/null 2>&1; then npu-smi info; else echo "
                   "'npu-smi not found on PATH: no NPU devices found on this host'; fi")
        try:
            payload = self.ssh(command, "reading NPU diagnostics")
            text = payload["stdout"].rstrip()
        except RuntimeError as error:
            text = str(error)
        target = harness_process.live_stream(stream) or sys.stderr
        target.write("".join(f"[debug] {self.user_host}: {line}\n" for line in text.splitlines()))
        target.flush()


def remote_python():
    return os.environ.get(REMOTE_PYTHON_VARIABLE, "").strip() or "python3"


def harness_limit(variable, default):
    """A harness run remotely is bound by its own limit and the remote one."""
    own = timeout_seconds(variable, default)
    remote = timeout_seconds(*EVAL_TIMEOUT)
    return (own, variable) if own <= remote else (remote, EVAL_TIMEOUT[0])


def forwarded_device_env(env):
    """The device leased to us (by the run-eval MCP server or a batch worker)
    holds on the remote host too, unless the run names its own devices: ssh
    carries none of our environment across."""
    leased = os.environ.get(DEVICE_VARIABLE, "").strip()
    if not leased or DEVICE_VARIABLE in env:
        return {}
    return {DEVICE_VARIABLE: leased}


def run_harness_remotely(session, harness_file, operator_file, env, *, timeout, timeout_variable,
                         label, stdout_sink=None, profile=False):
    """Copies harness and operator, runs the harness and fetches artifacts/.

    `env` values may use {dir}, {operator} and {artifacts}, which become the
    remote paths. Returns (payload, local artifacts directory or None)."""
    remote = session.upload({"harness/" + remote_file_name(harness_file): harness_file,
                             "operator/" + remote_file_name(operator_file): operator_file})
    harness_remote, operator_remote = remote.values()
    artifacts = session.path("artifacts")
    places = {"dir": session.directory, "operator": operator_remote, "artifacts": artifacts}
    remote_env = {"PYTHONUNBUFFERED": "1", "PYTHONDONTWRITEBYTECODE": "1"}
    remote_env.update(forwarded_device_env(env))
    remote_env.update({key: str(value).format(**places) for key, value in env.items()})
    argv = [remote_python()]
    if profile:
        argv += ["-m", "cProfile", "-o", artifacts + "/profile/harness.pstats"]
    argv += [harness_remote, operator_remote]
    payload = session.run(argv, remote_env, cwd_relative="harness", timeout=timeout,
                          timeout_variable=timeout_variable, label=label,
                          stdout_sink=stdout_sink)
    fetched = session.fetch_directory("artifacts", session.local_staging)
    return payload, fetched


def compare_results_remotely(reference_result, new_result, remote, remote_workdir=None,
                             verbose=False, stream=None):
    """compare_result_files run on the remote host; returns its exit code."""
    for path in (reference_result, new_result):
        if not os.path.isfile(path):
            raise FileNotFoundError(f"Result file does not exist: {path}")
    scripts = os.path.dirname(os.path.abspath(__file__))
    with RemoteSession(remote, remote_workdir, False, verbose, stream) as session:
        script_remote, _, reference_remote, new_remote = session.upload({
            "inputs/compare_result.py": os.path.join(scripts, "compare_result.py"),
            "inputs/regular_files.py": os.path.join(scripts, "regular_files.py"),
            "inputs/reference_result.json": reference_result,
            "inputs/new_result.json": new_result}).values()
        limit = timeout_seconds(*EVAL_TIMEOUT)
        payload = session.run([remote_python(), script_remote, reference_remote, new_remote],
                              {"PYTHONDONTWRITEBYTECODE": "1"}, cwd_relative="",
                              timeout=limit, timeout_variable=EVAL_TIMEOUT[0],
                              label="Remote result comparison")
    # The remote report names the remote copies; show the user's own files.
    stdout_text = payload["stdout"].replace(reference_remote, os.fspath(reference_result)) \
        .replace(new_remote, os.fspath(new_result))
    if payload["stalled"] or payload["return_code"] not in (0, 1, 2):
        raise RuntimeError(f"Remote result comparison on {remote} failed: "
                           + (payload["stderr"].strip() or stdout_text.strip()
                              or f"exit status {payload['return_code']}"))
    sys.stdout.write(stdout_text)
    sys.stdout.flush()
    if payload["stderr"]:
        err = harness_process.live_stream(stream) or sys.stderr
        err.write(payload["stderr"].replace(reference_remote, os.fspath(reference_result))
                  .replace(new_remote, os.fspath(new_result)))
        err.flush()
    return payload["return_code"]
