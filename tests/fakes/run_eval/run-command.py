#!/usr/bin/env python3
"""A stand-in for the run-eval skill's run-command script, for server tests.

Install it as skills/triton-npu-run-eval/scripts/run-command.py under an
OPFORGE_APP_ROOT. Each start appends one JSON line to the file named by
OPFORGE_FAKE_RUN_RECORD (when set) as it starts: argv, cwd,
ASCEND_RT_VISIBLE_DEVICES, pid, process group, the start time (time.time())
and the descriptors open above 2; and one {"pid", "end"} line when it ends
normally (a killed run has none).

What it does is read from its arguments, so a test steers each call through
the values it passes (any argument value may carry a cue):
  sleep=S        sleep S seconds
  flood=N        write N bytes of "x" lines to stdout
  badutf8        write invalid UTF-8 to stdout and stderr
  exit=C         exit with code C
  hang           ignore SIGTERM and sleep for an hour
  marker=K:V     print the marker line "K: V" (K one of Perf file, ...)
Without cues it prints its arguments and exits 0.
"""

import json
import os
import signal
import sys
import time


def open_descriptors():
    found = []
    for name in os.listdir("/proc/self/fd"):
        fd = int(name)
        if fd <= 2:
            continue
        try:
            target = os.readlink(f"/proc/self/fd/{fd}")
        except OSError:
            continue  # the descriptor listdir itself used
        if target.startswith("/proc/") and "/fd" in target:
            continue
        found.append({"fd": fd, "target": target})
    return found


def append_record(entry):
    record = os.environ.get("OPFORGE_FAKE_RUN_RECORD")
    if record:
        with open(record, "a", encoding="utf-8") as handle:
            handle.write(json.dumps(entry) + "\n")


def main():
    append_record({
        "argv": sys.argv[1:],
        "cwd": os.getcwd(),
        "device": os.environ.get("ASCEND_RT_VISIBLE_DEVICES"),
        "pid": os.getpid(),
        "pgid": os.getpgid(0),
        "start": time.time(),
        "fds": open_descriptors(),
    })
    cues = []
    for value in sys.argv[1:]:
        cues.extend(value.split(","))
    code = 0
    print("run-command", " ".join(sys.argv[1:]), flush=True)
    for cue in cues:
        key, _, value = cue.partition("=")
        if key == "sleep":
            time.sleep(float(value))
        elif key == "flood":
            remaining = int(value)
            line = b"x" * 1023 + b"\n"
            while remaining > 0:
                chunk = line[: min(remaining, len(line))]
                sys.stdout.buffer.write(chunk)
                remaining -= len(chunk)
            sys.stdout.buffer.flush()
        elif key == "badutf8":
            sys.stdout.buffer.write(b"bad \xff\xfe bytes\n")
            sys.stdout.buffer.flush()
            sys.stderr.buffer.write(b"\xc3 broken\n")
            sys.stderr.buffer.flush()
        elif key == "exit":
            code = int(value)
        elif key == "hang":
            signal.signal(signal.SIGTERM, signal.SIG_IGN)
            time.sleep(3600)
        elif key == "marker":
            name, _, text = value.partition(":")
            print(f"{name}: {text}", flush=True)
    append_record({"pid": os.getpid(), "end": time.time()})
    sys.exit(code)


if __name__ == "__main__":
    main()
