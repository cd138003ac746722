"""Running harnesses and the ssh/scp programs: argument vectors only, each child
in its own process group, bounded in time and in how much output is kept.

Every runner of this skill returns the run payload built here:
{"return_code": int, "stdout": str, "stderr": str, "stalled": bool}.
"""

import codecs
import os
import shutil
import signal
import subprocess
import sys
import threading

# A harness printing megabytes must not fill our memory: keep the tail of each
# stream, which is where failures are reported.
OUTPUT_CAP_BYTES = 1024 * 1024

TIMEOUT_EXIT_CODE = 124
DEFAULT_TIMEOUT_SECONDS = 900.0


def debug_enabled():
    return os.environ.get("OPFORGE_DEBUG", "").strip().lower() in ("1", "true", "yes", "on")


def timeout_seconds(variable, default=DEFAULT_TIMEOUT_SECONDS):
    """The limit a timeout variable sets; unset or blank gives the default."""
    text = os.environ.get(variable, "").strip()
    if not text:
        return float(default)
    try:
        value = float(text)
    except ValueError:
        value = float("nan")
    if not value > 0 or value == float("inf"):
        raise ValueError(f"{variable} must be a positive number of seconds, got {text!r}")
    return value


def format_seconds(value):
    return f"{value:g}"


def live_stream(stream):
    """The console stream a caller handed us, looked up now: a caller that
    captures our output swaps sys.stderr after handing us the real one."""
    if stream is None:
        return None
    if stream is sys.__stderr__:
        return sys.stderr
    if stream is sys.__stdout__:
        return sys.stdout
    return stream


class _TailBuffer:
    """Keeps the last OUTPUT_CAP_BYTES of a byte stream and counts the rest."""

    def __init__(self, cap):
        self.cap = cap
        self.data = bytearray()
        self.total = 0

    def add(self, chunk):
        self.total += len(chunk)
        self.data += chunk
        if len(self.data) > 2 * self.cap:
            del self.data[: len(self.data) - self.cap]

    def text(self):
        kept = bytes(self.data[-self.cap:]) if len(self.data) > self.cap else bytes(self.data)
        body = kept.decode("utf-8", "replace")
        dropped = self.total - len(kept)
        if dropped > 0:
            return (f"[output truncated: {dropped} earlier bytes omitted, "
                    f"showing the last {len(kept)} bytes]\n") + body
        return body


def _pump(fd, buffer, sink):
    decoder = codecs.getincrementaldecoder("utf-8")("replace")
    while True:
        try:
            chunk = os.read(fd, 65536)
        except OSError:
            break
        if not chunk:
            break
        buffer.add(chunk)
        if sink is not None:
            try:
                sink.write(decoder.decode(chunk))
                sink.flush()
            except (OSError, ValueError):
                sink = None
    if sink is not None:
        try:
            sink.write(decoder.decode(b"", final=True))
            sink.flush()
        except (OSError, ValueError):
            pass


def _kill_group(process, signal_number):
    try:
        os.killpg(process.pid, signal_number)
    except (ProcessLookupError, PermissionError):
        pass


class _TerminationGuard:
    """While a child runs, a SIGTERM to us (the program was interrupted) first
    ends the child's process group, which lives in its own session, then
    unwinds as KeyboardInterrupt, so that every cleanup on the way out runs
    (temporary directories, remote work directories, the SSH connection)."""

    def __init__(self, process):
        self.process = process
        self.previous = None

    def __enter__(self):
        if threading.current_thread() is threading.main_thread():
            def handler(signal_number, frame):
                _kill_group(self.process, signal.SIGKILL)
                raise KeyboardInterrupt(f"interrupted by {signal_name(signal_number)}")
            try:
                self.previous = signal.signal(signal.SIGTERM, handler)
            except ValueError:
                self.previous = None
        return self

    def __exit__(self, *exc):
        if self.previous is not None:
            signal.signal(signal.SIGTERM, self.previous)
        return False


def signal_name(number):
    try:
        return signal.Signals(number).name
    except ValueError:
        return f"signal {number}"


def run_process(argv, *, env=None, cwd=None, timeout, timeout_variable, label,
                stdout_sink=None, stderr_sink=None):
    """Runs argv to completion and returns the run payload.

    Past `timeout` seconds the whole process group is ended: the payload is
    stalled, return code 124, with a line on stderr naming the variable that
    sets the limit. A child killed by a signal reports 128 + signal. Output is
    captured (the tail of it, see OUTPUT_CAP_BYTES) and, when sinks are given,
    copied to them as it arrives.
    """
    try:
        process = subprocess.Popen(
            list(argv), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
            stderr=subprocess.PIPE, cwd=cwd, env=env, start_new_session=True,
            close_fds=True)
    except FileNotFoundError as error:
        raise RuntimeError(f"Cannot start {argv[0]}: program not found") from error
    except PermissionError as error:
        raise RuntimeError(f"Cannot start {argv[0]}: permission denied") from error

    out_buffer, err_buffer = _TailBuffer(OUTPUT_CAP_BYTES), _TailBuffer(OUTPUT_CAP_BYTES)
    readers = [
        threading.Thread(target=_pump, args=(process.stdout.fileno(), out_buffer,
                                             live_stream(stdout_sink)), daemon=True),
        threading.Thread(target=_pump, args=(process.stderr.fileno(), err_buffer,
                                             live_stream(stderr_sink)), daemon=True),
    ]
    for reader in readers:
        reader.start()

    stalled = False
    with _TerminationGuard(process):
        try:
            process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            stalled = True
            _kill_group(process, signal.SIGTERM)
            try:
                process.wait(timeout=2)
            except subprocess.TimeoutExpired:
                _kill_group(process, signal.SIGKILL)
                process.wait()
        # Helpers the child left running in its group would hold our pipes open.
        _kill_group(process, signal.SIGKILL)
        for reader in readers:
            reader.join(timeout=5)
    process.stdout.close()
    process.stderr.close()

    stdout_text = out_buffer.text()
    stderr_text = err_buffer.text()
    notes = []
    if stalled:
        return_code = TIMEOUT_EXIT_CODE
        notes.append(f"{label} timed out after {format_seconds(timeout)} seconds "
                     f"({timeout_variable}); its processes were stopped.")
    elif process.returncode < 0:
        return_code = 128 - process.returncode
        notes.append(f"{label} was killed by {signal_name(-process.returncode)}.")
    else:
        return_code = process.returncode
    if notes:
        if stderr_text and not stderr_text.endswith("\n"):
            stderr_text += "\n"
        stderr_text += "\n".join(notes) + "\n"
        sink = live_stream(stderr_sink)
        if sink is not None:
            sink.write("\n".join(notes) + "\n")
            sink.flush()
    return {"return_code": return_code, "stdout": stdout_text, "stderr": stderr_text,
            "stalled": stalled}


def add_failure(payload, message):
    """Marks a payload failed with one more stderr line (a run whose artifact
    turned out unusable must not look successful)."""
    stderr_text = payload.get("stderr", "")
    if stderr_text and not stderr_text.endswith("\n"):
        stderr_text += "\n"
    payload["stderr"] = stderr_text + message + "\n"
    if payload.get("return_code", 0) == 0:
        payload["return_code"] = 1
    return payload


def harness_environment(updates):
    """Our environment plus the harness variables; bytecode is not written so
    that runs leave nothing beside the operator but their artifacts."""
    env = dict(os.environ)
    env["PYTHONUNBUFFERED"] = "1"
    env["PYTHONDONTWRITEBYTECODE"] = "1"
    for key, value in updates.items():
        if value is None:
            env.pop(key, None)
        else:
            env[key] = str(value)
    return env


def harness_python():
    """The interpreter that runs harnesses: the one this skill runs on."""
    return sys.executable or "python3"


def print_device_diagnostics(stream=None, devices=None):
    """NPU facts printed before a run when OPFORGE_DEBUG asks for them;
    `devices` is the device list the harness gets, when one was requested."""
    stream = live_stream(stream) or sys.stderr
    visible = devices if devices is not None else \
        os.environ.get("ASCEND_RT_VISIBLE_DEVICES", "<unset>")
    lines = [f"[debug] Python interpreter: {harness_python()} ({sys.version.split()[0]})",
             f"[debug] ASCEND_RT_VISIBLE_DEVICES for the harness: {visible}"]
    npu_smi = shutil.which("npu-smi")
    if npu_smi is None:
        lines.append("[debug] npu-smi not found on PATH: no NPU devices found; "
                     "harnesses run on the host CPU")
    else:
        try:
            result = subprocess.run([npu_smi, "info"], stdin=subprocess.DEVNULL,
                                    capture_output=True, text=True, timeout=15,
                                    errors="replace")
            output = (result.stdout or result.stderr).rstrip()
            lines.append(f"[debug] npu-smi info (exit {result.returncode}):")
            lines.extend("[debug]   " + line for line in output.splitlines()[:60])
        except (OSError, subprocess.TimeoutExpired) as error:
            lines.append(f"[debug] npu-smi info failed: {error}")
    stream.write("\n".join(lines) + "\n")
    stream.flush()


def progress(stream, message):
    stream = live_stream(stream)
    if stream is None:
        return
    stream.write(f"[run-eval] {message}\n")
    stream.flush()
