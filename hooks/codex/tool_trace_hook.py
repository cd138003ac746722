#!/usr/bin/env python3
"""PreToolUse/PostToolUse trace hook for Codex runs staged by opforge.

Reads the policy beside this script; with `trace.enabled` it appends trace
events (JSON Lines, one whole line per O_APPEND write) to `trace.path`, tagged
with `trace.run_id`:

- PreToolUse: a `tool_call` start event (source "codex_hook"); the start time
  is kept in pending/<tool_use_id>.json beside the policy so the end event can
  measure the duration across the two hook processes.
- PostToolUse: a `tool_call` end event (source "codex_posttooluse",
  duration_source "hook_clock_join"), and for shell commands a `command` event
  and one `file_access` event per file the command read, for patches one
  `edit` event per file the patch touched.

It never blocks a tool and never prints to standard output.
"""

from __future__ import annotations

import hashlib
import json
import os
import re
import sys
import time

sys.dont_write_bytecode = True
HOOK_DIR = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HOOK_DIR)

import pretooluse_guard as common  # noqa: E402  (shared helpers beside this script)

SOURCE_PRE = "codex_hook"
SOURCE_POST = "codex_posttooluse"
EXCERPT_LIMIT = 2000


def summary_of(text: str) -> str:
    line = text.replace("\r", " ").replace("\n", " ")
    return line if len(line) <= 200 else line[:200] + "\n<truncated>"


def excerpt(text: str) -> str:
    return text if len(text) <= EXCERPT_LIMIT else text[:EXCERPT_LIMIT] + "\n<truncated>"


def command_kind(command: str) -> str:
    lowered = command.lower()
    if "compare-perf" in lowered:
        return "compare_perf"
    if "compare-result" in lowered:
        return "compare_result"
    if "check-baseline" in lowered:
        return "check_baseline"
    if "check-round" in lowered:
        return "check_round"
    if any(word in lowered for word in ("run-test", "pytest", "differential_test_")):
        return "correctness_test"
    if "run-bench" in lowered or "bench_" in lowered:
        return "remote_bench" if remote_from_command(command) else "benchmark"
    if "msprof" in lowered or "profile export" in lowered:
        return "profile"
    if remote_host(command):
        return "remote_command"
    return "local_command"


def remote_from_command(command: str) -> bool:
    lowered = command.lower()
    return "ssh" in lowered or "scp" in lowered or "@" in command


def remote_host(command: str) -> str | None:
    words = command.split()
    for index, word in enumerate(words[:-1]):
        if word.replace("\\", "/").rsplit("/", 1)[-1] == "ssh":
            return words[index + 1]
    return None


def path_class(display: str) -> tuple[str, str | None]:
    parts = display.replace("\\", "/").split("/")
    if len(parts) >= 4 and parts[0] in (".codex", ".opencode") and parts[1] == "skills":
        if len(parts) == 4 and parts[3] == "SKILL.md":
            return "skill_md", parts[2]
        if parts[3] == "references":
            return "skill_reference", parts[2]
        if parts[3] == "scripts":
            return "skill_script", parts[2]
        return "skill_other", parts[2]
    if "/opt-round-" in "/" + display:
        return "round_artifact", None
    if display.startswith("baseline/"):
        return "baseline_artifact", None
    if display.startswith("opforge-logs/"):
        return "log_output", None
    return "workspace_source", None


def edit_kind(display: str) -> str:
    lowered = display.lower().replace("\\", "/")
    name = lowered.rsplit("/", 1)[-1]
    if "/opt-round-" in "/" + lowered:
        return "round_artifact"
    if name.startswith(("test_", "differential_test_")):
        return "test_harness"
    if name.startswith("bench_"):
        return "bench_harness"
    if name.endswith((".md", ".txt")):
        return "documentation"
    if name.endswith((".json", ".yaml", ".yml", ".toml")):
        return "metadata"
    if name.endswith(".py"):
        return "operator"
    return "unknown"


PATCH_HEADER = re.compile(r"^\*\*\* (Add|Update|Delete) File: (.+?)\s*$")
PATCH_MOVE = re.compile(r"^\*\*\* Move to: (.+?)\s*$")


def patch_changes(patch: str) -> list[tuple[str, str]]:
    """(path, change kind) for every file an apply_patch body touches."""
    changes: list[tuple[str, str]] = []
    for line in patch.splitlines():
        header = PATCH_HEADER.match(line)
        if header:
            changes.append((header.group(2), header.group(1).lower()))
            continue
        move = PATCH_MOVE.match(line)
        if move:
            changes.append((move.group(1), "move"))
    return changes


def response_outcome(response) -> tuple[str, int | None, str]:
    """(status, return code, output text) from a PostToolUse tool_response."""
    if isinstance(response, dict):
        code = None
        for key in ("exit_code", "exitCode", "return_code", "returncode", "exitStatus"):
            if isinstance(response.get(key), int) and not isinstance(response.get(key), bool):
                code = response[key]
                break
        output = ""
        for key in ("aggregated_output", "output", "stdout", "formatted_output", "content"):
            if isinstance(response.get(key), str):
                output = response[key]
                break
        if code is not None:
            return ("ok" if code == 0 else "error"), code, output
        if response.get("is_error") is True or response.get("success") is False:
            return "error", None, output
        if response.get("success") is True:
            return "ok", None, output
        return "unknown", None, output
    if isinstance(response, str):
        match = re.search(r"(?im)^\s*exit code:\s*(-?\d+)", response)
        if match:
            code = int(match.group(1))
            return ("ok" if code == 0 else "error"), code, response
        return "unknown", None, response
    return "unknown", None, ""


def pending_file(tool_use_id: str) -> str:
    digest = hashlib.sha256(tool_use_id.encode("utf-8", errors="replace")).hexdigest()[:32]
    return os.path.join(HOOK_DIR, "pending", digest + ".json")


def tool_input_of(tool_name: str, tool_input):
    if tool_name.lower() in common.SHELL_TOOLS:
        return {"command": common.command_text(tool_input)}
    if isinstance(tool_input, dict):
        return tool_input
    return {"command": str(tool_input)} if tool_input is not None else {}


def record_pre(payload: dict, trace_path: str, run_id: str) -> None:
    tool_name = str(payload.get("tool_name") or "unknown")
    tool_use_id = str(payload.get("tool_use_id") or "")
    tool_input = tool_input_of(tool_name, payload.get("tool_input"))
    start_time = common.utc_timestamp()
    summary = summary_of(str(tool_input.get("command", tool_name)) if isinstance(tool_input, dict) else tool_name)
    common.append_event(trace_path, {
        "schema_version": 1, "type": "tool_call", "phase": "start", "tool": tool_name,
        "tool_use_id": tool_use_id, "tool_input": tool_input, "start_time": start_time,
        "status": "started", "summary": summary, "source": SOURCE_PRE, "confidence": "high",
        "run_id": run_id,
    })
    if tool_use_id:
        os.makedirs(os.path.dirname(pending_file(tool_use_id)), exist_ok=True)
        with open(pending_file(tool_use_id), "w", encoding="utf-8") as handle:
            json.dump({"start_time": start_time, "started": time.time()}, handle)


def take_pending(tool_use_id: str) -> dict:
    if not tool_use_id:
        return {}
    path = pending_file(tool_use_id)
    try:
        with open(path, encoding="utf-8") as handle:
            pending = json.load(handle)
        os.remove(path)
    except (OSError, ValueError):
        return {}
    return pending if isinstance(pending, dict) else {}


def record_post(payload: dict, policy: dict, trace_path: str, run_id: str) -> None:
    tool_name = str(payload.get("tool_name") or "unknown")
    tool_use_id = str(payload.get("tool_use_id") or "")
    raw_input = payload.get("tool_input")
    tool_input = tool_input_of(tool_name, raw_input)
    end_time = common.utc_timestamp()
    pending = take_pending(tool_use_id)
    start_time = str(pending.get("start_time") or end_time)
    started = pending.get("started")
    duration_ms = max(0, int((time.time() - started) * 1000)) if isinstance(started, (int, float)) else 0
    status, return_code, output = response_outcome(payload.get("tool_response"))
    timing = {"start_time": start_time, "end_time": end_time, "duration_ms": duration_ms,
              "duration_source": "hook_clock_join"}
    tail = {"source": SOURCE_POST, "confidence": "high", "run_id": run_id}
    command = str(tool_input.get("command", "")) if isinstance(tool_input, dict) else ""
    common.append_event(trace_path, {
        "schema_version": 1, "type": "tool_call", "phase": "end", "tool": tool_name,
        "tool_use_id": tool_use_id, "tool_input": tool_input, **timing, "status": status,
        "return_code": return_code, "summary": summary_of(command or tool_name), **tail,
    })
    workspace_root = str(policy.get("workspace_root") or "")
    cwd = str(payload.get("cwd") or workspace_root or os.getcwd())
    lowered = tool_name.lower()
    if lowered in common.SHELL_TOOLS and command:
        raw_command = raw_input.get("command") if isinstance(raw_input, dict) else raw_input
        raw_text = raw_command if isinstance(raw_command, str) else json.dumps(raw_command)
        common.append_event(trace_path, {
            "schema_version": 1, "type": "command", "phase": "end", "tool_use_id": tool_use_id,
            "command": command, "raw_command": raw_text,
            "shell": "powershell" if "powershell" in raw_text.lower() else "bash",
            "command_kind": command_kind(command), "remote": remote_host(command), **timing,
            "return_code": return_code, "status": status, "stdout_excerpt": excerpt(output), **tail,
        })
        seen: set[str] = set()
        for raw, directory in common.read_paths_of_script(command, cwd):
            for path in common.resolve_candidates(raw, directory):
                if path in seen:
                    continue
                seen.add(path)
                display = common.display_path(path, workspace_root)
                klass, skill = path_class(display)
                event = {"schema_version": 1, "type": "file_access", "phase": "end",
                         "tool_use_id": tool_use_id, "action": "read", "path": display,
                         "path_class": klass, "skill_name": skill, **timing, "status": status,
                         "source": SOURCE_POST, "confidence": "medium", "run_id": run_id}
                if os.path.isfile(path):
                    event["bytes"] = os.path.getsize(path)
                common.append_event(trace_path, event)
    elif lowered in common.PATCH_TOOLS:
        patch = command or (raw_input if isinstance(raw_input, str) else "")
        for raw, change in patch_changes(patch):
            path = os.path.realpath(os.path.join(cwd, os.path.expanduser(raw)))
            display = common.display_path(path, workspace_root)
            common.append_event(trace_path, {
                "schema_version": 1, "type": "edit", "phase": "end", "tool_use_id": tool_use_id,
                "path": display, "edit_kind": edit_kind(display), "change_kind": change, **timing,
                "status": status, **tail,
            })


def main() -> int:
    payload = common.read_hook_input()
    policy = common.load_policy(HOOK_DIR)
    if policy is None:
        return 0
    trace_path, run_id = common.trace_settings(policy)
    if not trace_path:
        return 0
    event = str(payload.get("hook_event_name") or (sys.argv[1] if len(sys.argv) > 1 else ""))
    if event == "PreToolUse":
        record_pre(payload, trace_path, run_id)
    elif event == "PostToolUse":
        record_post(payload, policy, trace_path, run_id)
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except Exception as error:  # tracing must never disturb the agent's tools
        sys.stderr.write(f"opforge trace hook failed: {error}\n")
        sys.exit(0)
