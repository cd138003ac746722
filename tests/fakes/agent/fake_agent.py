#!/usr/bin/env python3
"""A scriptable stand-in for the agent programs codex, claude, opencode, pi and traecli.

Install it under those names on a test PATH (symbolic links to this file; see
`--install DIR`). It plays the agent named by the name it was started as.

Environment:
  OPFORGE_FAKE_AGENT_SCENARIO  JSON scenario file (below); without one the
                               agent replays its recorded stream and exits as
                               the real one did.
  OPFORGE_FAKE_AGENT_RECORD    JSON Lines file the agent appends to: one
                               {"kind": "invocation"} record per start (argv,
                               cwd, selected environment, stdin and terminal
                               state, process group, descriptors above 2,
                               workspace listing, config
                               snapshots, parsed `-c` overrides), plus "hook",
                               "signal" and "app_server_request" records.

Scenario (every key optional):
  {"invocations": [{"steps": [...], "exit_code": 0}, ...],   # by start number,
                                                              # the last repeats
   "steps": [...], "exit_code": 0,          # shorthand for one invocation
   "agents": {"claude": {...scenario...}},  # per agent name
   "stdin": "wait" | "ignore",              # default: as the real CLI (below)
   "record_env": ["NAME", ...], "snapshot": ["glob", ...],
   "trust_project": false,                  # codex: read .codex/hooks.json
   "app_server": {"fail": false, "hooks_list_error": false,
                  "hang": false}}               # hang: no answer, SIGINT/SIGTERM ignored

  The real `codex exec`, `opencode run` and `pi --print` block until standard
  input reaches end of file when it is a pipe; so does this fake unless
  "stdin" is "ignore".

Steps ({"action": ..., ...}); texts may hold @WORKSPACE@ and @HOME@:
  print        text, stream ("stdout"|"stderr"), split_bytes [offsets] or
               chunk_bytes n, pause seconds between pieces (cuts fall anywhere,
               also inside a UTF-8 character)
  events       events [objects]: one compact JSON line each
  replay       fixture (name in tests/fixtures/fake-agent or a path),
               replace {"old": "new"}, stream, chunk_bytes, pause
  write_file   path, text, mode ("0644"), append
  delete_file  path
  sleep        seconds (no output: a stall)
  hang         sleep until killed
  rate_limit   text, stream (default stderr)
  flood        bytes, kind ("codex_events"|"text"|"no_newline"|"binary"), stream
  trap_signals signals ["INT","TERM","HUP"], then ("ignore"|"exit"), exit_code
  ignore_signals signals
  spawn_grandchild seconds, pid_file, detach_output, new_session, ignore_term
  run_hook     event, tool_name, tool_input, tool_use_id, tool_response,
               command (run this instead of the configured hooks),
               if_allowed [steps], if_denied [steps]
  mcp_call     server (default "opforge-run-eval"), tool, arguments: reads the
               server's URL from this backend's MCP configuration (codex: the
               -c override or .codex/config.toml; claude: .claude/mcp.json;
               opencode: .opencode/opencode.json), then initializes and calls
               the tool over HTTP; records {"kind": "mcp_call", "url",
               "result" or "error"}
  mark         label: records {"kind": "mark", "label", "cwd", "time", "env"}
               (for start and end times of concurrent agents)
  crash        signal ("SEGV"|"ABRT"|"KILL")
  exit         code
"""

from __future__ import annotations

import fnmatch
import hashlib
import json
import os
import random
import re
import select
import signal
import subprocess
import sys
import time

try:
    import tomllib
except ImportError:  # pragma: no cover - Python < 3.11
    tomllib = None

HERE = os.path.dirname(os.path.realpath(__file__))
FIXTURES = os.path.normpath(os.path.join(HERE, "..", "..", "fixtures", "fake-agent"))
AGENTS = ("codex", "claude", "opencode", "pi", "traecli")
RECORDED_ENV = ("ASCEND_RT_VISIBLE_DEVICES", "HOME", "PATH", "TERM", "IS_SANDBOX", "CODEX_HOME",
                "LLM_API_KEY", "LLM_MODEL", "LLM_BASE_URL", "COLUMNS", "LINES")
SNAPSHOTS = (".codex/config.toml", ".codex/hooks.json", ".codex/opforge-hooks/policy.json",
             ".claude/mcp.json", ".claude/settings.json", ".opencode/opencode.json",
             ".opencode/opforge-hooks/policy.json", "AGENTS.md", "CLAUDE.md")
LISTING_LIMIT = 5000
DEFAULT_REPLAY = {"codex": "codex-exec-json", "claude": "claude-stream-json",
                  "opencode": "opencode-run", "pi": "pi-print", "traecli": "pi-print"}
RATE_LIMIT_TEXT = "ERROR: stream error: exceeded retry limit, last status: 429 Too Many Requests\n"
SIGNALS = {"INT": signal.SIGINT, "TERM": signal.SIGTERM, "HUP": signal.SIGHUP,
           "SEGV": signal.SIGSEGV, "ABRT": signal.SIGABRT, "KILL": signal.SIGKILL,
           "QUIT": signal.SIGQUIT, "USR1": signal.SIGUSR1}


# ---------------------------------------------------------------- output


def write_all(fd: int, data: bytes) -> None:
    view = memoryview(data)
    while view:
        try:
            written = os.write(fd, view)
        except InterruptedError:
            continue
        view = view[written:]


def stream_fd(step: dict) -> int:
    return 2 if step.get("stream") == "stderr" else 1


def emit(step: dict, data: bytes) -> None:
    fd = stream_fd(step)
    cuts = sorted({int(cut) for cut in step.get("split_bytes", []) if 0 < int(cut) < len(data)})
    chunk = int(step.get("chunk_bytes") or 0)
    if chunk > 0 and not cuts:
        cuts = list(range(chunk, len(data), chunk))
    pause = float(step.get("pause", 0.02 if cuts else 0))
    start = 0
    for cut in cuts + [len(data)]:
        if cut > start:
            write_all(fd, data[start:cut])
            if cut < len(data) and pause:
                time.sleep(pause)
        start = cut


def substitute(text: str) -> str:
    return text.replace("@WORKSPACE@", os.getcwd()).replace("@HOME@", os.path.expanduser("~"))


# ---------------------------------------------------------------- records


def append_record(record: dict) -> None:
    path = os.environ.get("OPFORGE_FAKE_AGENT_RECORD")
    if not path:
        return
    record.setdefault("pid", os.getpid())
    data = (json.dumps(record, ensure_ascii=False) + "\n").encode("utf-8", errors="replace")
    fd = os.open(path, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)
    try:
        write_all(fd, data)
    finally:
        os.close(fd)


def previous_invocations() -> int:
    path = os.environ.get("OPFORGE_FAKE_AGENT_RECORD")
    if not path or not os.path.exists(path):
        return 0
    count = 0
    with open(path, encoding="utf-8", errors="replace") as handle:
        for line in handle:
            if '"kind": "invocation"' in line:
                count += 1
    return count


def stdin_state() -> dict:
    """Whether standard input is a terminal, at end of file, holding data or an open pipe."""
    try:
        if os.isatty(0):
            return {"isatty": True, "state": "tty"}
        readable, _, _ = select.select([0], [], [], 0.0)
    except (OSError, ValueError):
        return {"isatty": False, "state": "closed"}
    if not readable:
        return {"isatty": False, "state": "open"}
    try:
        data = os.read(0, 65536)
    except OSError:
        return {"isatty": False, "state": "closed"}
    if not data:
        return {"isatty": False, "state": "eof"}
    return {"isatty": False, "state": "data", "bytes": len(data),
            "text": data[:4096].decode("utf-8", errors="replace")}


def open_descriptors() -> list[int]:
    """Descriptors above standard error that we were started with."""
    listed = [int(name) for name in os.listdir("/proc/self/fd")]
    found = []
    for fd in sorted(listed):
        if fd <= 2:
            continue
        try:
            os.fstat(fd)  # the listing's own descriptor is closed again by now
        except OSError:
            continue
        found.append(fd)
    return found


def workspace_listing(root: str) -> list[str]:
    listing: list[str] = []
    for directory, names, files in os.walk(root):
        names.sort()
        relative = os.path.relpath(directory, root)
        for name in sorted(files) + [n for n in names if os.path.islink(os.path.join(directory, n))]:
            listing.append(os.path.normpath(os.path.join(relative, name)).replace(os.sep, "/"))
            if len(listing) >= LISTING_LIMIT:
                return sorted(listing)
    return sorted(listing)


def snapshots(root: str, extra: list[str]) -> dict:
    taken: dict[str, str] = {}
    listing = workspace_listing(root)
    for pattern in list(SNAPSHOTS) + list(extra):
        for relative in listing:
            if fnmatch.fnmatchcase(relative, pattern) and relative not in taken:
                try:
                    with open(os.path.join(root, relative), encoding="utf-8", errors="replace") as handle:
                        taken[relative] = handle.read(262144)
                except OSError:
                    pass
    return taken


def selected_environment(extra: list[str]) -> dict:
    names = set(RECORDED_ENV) | set(extra)
    return {name: value for name, value in sorted(os.environ.items())
            if name.startswith("OPFORGE_") or name in names}


# ---------------------------------------------------------------- codex configuration


def parse_overrides(args: list[str]) -> dict:
    """`-c key=value` / `--config key=value` as Codex reads them (TOML values)."""
    overrides: dict = {}
    index = 0
    while index < len(args):
        word = args[index]
        value = None
        if word in ("-c", "--config") and index + 1 < len(args):
            value = args[index + 1]
            index += 1
        elif word.startswith("--config="):
            value = word[len("--config="):]
        index += 1
        if value is None or "=" not in value:
            continue
        key, raw = value.split("=", 1)
        parsed = raw
        if tomllib is not None:
            try:
                parsed = tomllib.loads("value = " + raw)["value"]
            except Exception:  # Codex keeps an unparsable value as text
                parsed = raw
        overrides[key.strip()] = parsed
    return overrides


def snake(event: str) -> str:
    return re.sub(r"(?<!^)([A-Z])", r"_\1", event).lower()


def hook_hash(event: str, group: dict, handler: dict) -> str:
    identity = {"event": event, "matcher": group.get("matcher"), "command": handler.get("command"),
                "timeout": handler.get("timeout")}
    return "sha256:" + hashlib.sha256(json.dumps(identity, sort_keys=True).encode()).hexdigest()


def configured_hooks(event: str, overrides: dict, cwd: str, trust_project: bool) -> list[dict]:
    """Command hooks for an event: session flags first, then the project's hooks.json."""
    hooks: list[dict] = []
    sources = [("session", overrides.get("hooks." + event))]
    project_file = os.path.join(cwd, ".codex", "hooks.json")
    if os.path.isfile(project_file):
        try:
            with open(project_file, encoding="utf-8") as handle:
                project = json.load(handle).get("hooks", {}).get(event)
        except (OSError, ValueError, AttributeError):
            project = None
        sources.append(("project", project))
    for source, groups in sources:
        if not isinstance(groups, list):
            continue
        for group_index, group in enumerate(groups):
            if not isinstance(group, dict):
                continue
            for handler_index, handler in enumerate(group.get("hooks") or []):
                if not isinstance(handler, dict) or handler.get("type", "command") != "command":
                    continue
                hooks.append({"key": f"{source}:{snake(event)}:{group_index}:{handler_index}",
                              "source": source, "event": event, "matcher": group.get("matcher"),
                              "command": handler.get("command"), "timeout": handler.get("timeout"),
                              "hash": hook_hash(event, group, handler),
                              "project_untrusted": source == "project" and not trust_project})
    return hooks


def hook_trusted(hook: dict, overrides: dict, bypass: bool) -> bool:
    if hook["project_untrusted"]:
        return False  # Codex ignores an untrusted project's hooks.json altogether
    if bypass:
        return True
    state = overrides.get("hooks.state")
    entry = state.get(hook["key"]) if isinstance(state, dict) else None
    return isinstance(entry, dict) and entry.get("trusted_hash") == hook["hash"]


def matcher_applies(matcher, tool_name: str) -> bool:
    if matcher in (None, "", "*"):
        return True
    try:
        return re.fullmatch(str(matcher), tool_name) is not None
    except re.error:
        return False


# ---------------------------------------------------------------- hooks


def run_hook_step(step: dict, context: dict) -> bool:
    """Runs the hooks of one event as the agent would; returns False when denied."""
    event = step.get("event", "PreToolUse")
    tool_name = step.get("tool_name", "Bash")
    cwd = os.getcwd()
    payload = {"session_id": context["session_id"], "transcript_path": None, "cwd": cwd,
               "hook_event_name": event, "model": "fake-model",
               "permission_mode": "bypassPermissions", "tool_name": tool_name,
               "tool_input": step.get("tool_input", {}),
               "tool_use_id": step.get("tool_use_id", "call_fake_1"), "turn_id": "turn_fake_1"}
    if event == "PostToolUse":
        payload["tool_response"] = step.get("tool_response", "")
    if step.get("command"):
        hooks = [{"key": "scenario", "command": step["command"], "timeout": 30, "matcher": None,
                  "project_untrusted": False, "hash": ""}]
        trusted = lambda hook: True  # noqa: E731
    else:
        hooks = configured_hooks(event, context["overrides"], cwd, context["trust_project"])
        trusted = lambda hook: hook_trusted(hook, context["overrides"], context["bypass_trust"])  # noqa: E731
    allowed = True
    for hook in hooks:
        if not matcher_applies(hook.get("matcher"), tool_name):
            continue
        record = {"kind": "hook", "event": event, "tool_name": tool_name,
                  "tool_use_id": payload["tool_use_id"], "key": hook["key"],
                  "command": hook["command"]}
        if not trusted(hook):
            record["status"] = "skipped_untrusted"
            append_record(record)
            continue
        try:
            done = subprocess.run(hook["command"], shell=True, cwd=cwd, input=json.dumps(payload).encode(),
                                  capture_output=True, timeout=float(hook.get("timeout") or 600))
            code, out, err = done.returncode, done.stdout.decode(errors="replace"), done.stderr.decode(errors="replace")
        except subprocess.TimeoutExpired:
            code, out, err = None, "", "timed out"
        decision, reason = "allow", ""
        if code == 2:
            decision, reason = "deny", err.strip()
        elif code == 0 and out.strip():
            try:
                answer = json.loads(out)
            except ValueError:
                answer = {}
            specific = answer.get("hookSpecificOutput", {}) if isinstance(answer, dict) else {}
            if isinstance(specific, dict) and specific.get("permissionDecision") == "deny":
                decision, reason = "deny", str(specific.get("permissionDecisionReason", ""))
        record.update({"status": "ran", "exit_code": code, "stdout": out, "stderr": err,
                       "decision": decision, "reason": reason})
        append_record(record)
        if decision == "deny" and event == "PreToolUse":
            allowed = False
    run_steps(step.get("if_allowed" if allowed else "if_denied", []), context)
    return allowed


# ---------------------------------------------------------------- steps


def flood(step: dict) -> None:
    total = int(step.get("bytes", 0))
    kind = step.get("kind", "codex_events")
    fd = stream_fd(step)
    if kind == "no_newline":
        block = b"a" * 65536
    elif kind == "binary":
        generator = random.Random(7)
        block = bytes(generator.getrandbits(8) for _ in range(65536))
    elif kind == "text":
        block = ("x" * 79 + "\n").encode() * 820
    else:
        lines = []
        for index in range(200):
            lines.append(json.dumps({"type": "item.completed", "item": {
                "id": f"item_{index}", "type": "agent_message",
                "text": f"Working through step {index} of the kernel analysis. résumé ✓"}},
                ensure_ascii=False, separators=(",", ":")))
            lines.append(json.dumps({"type": "item.completed", "item": {
                "id": f"cmd_{index}", "type": "command_execution",
                "command": "/bin/bash -lc 'cat relu.py'", "aggregated_output": "ok\n",
                "exit_code": 0, "status": "completed"}}, separators=(",", ":")))
        block = ("\n".join(lines) + "\n").encode("utf-8")
    sent = 0
    while sent < total:
        piece = block[: total - sent]
        write_all(fd, piece)
        sent += len(piece)


def fixture_path(name: str) -> str:
    if os.path.isabs(name) or os.path.exists(name):
        return name
    candidate = os.path.join(FIXTURES, name)
    if os.path.exists(candidate):
        return candidate
    return os.path.join(FIXTURES, name + ".stdout")


def spawn_grandchild(step: dict) -> None:
    pid = os.fork()
    if pid:
        return
    try:
        if step.get("new_session"):
            os.setsid()
        if step.get("ignore_term"):
            signal.signal(signal.SIGTERM, signal.SIG_IGN)
        if step.get("detach_output"):
            null = os.open(os.devnull, os.O_RDWR)
            for fd in (0, 1, 2):
                os.dup2(null, fd)
        if step.get("pid_file"):
            with open(step["pid_file"], "w", encoding="utf-8") as handle:
                handle.write(str(os.getpid()))
        time.sleep(float(step.get("seconds", 3600)))
    finally:
        os._exit(0)


def trap_signals(step: dict) -> None:
    then = step.get("then", "exit")
    exit_code = step.get("exit_code")

    def handler(number, _frame):
        append_record({"kind": "signal", "signal": signal.Signals(number).name.replace("SIG", "")})
        if then == "exit":
            os._exit(int(exit_code) if exit_code is not None else 128 + number)

    for name in step.get("signals", ["INT", "TERM"]):
        signal.signal(SIGNALS[name], handler)


def configured_mcp_url(server: str, context: dict) -> str | None:
    cwd = os.getcwd()
    override = context["overrides"].get("mcp_servers." + server)
    if isinstance(override, dict) and override.get("url"):
        return override["url"]
    codex_config = os.path.join(cwd, ".codex", "config.toml")
    if tomllib is not None and os.path.exists(codex_config):
        with open(codex_config, "rb") as handle:
            entry = tomllib.load(handle).get("mcp_servers", {}).get(server, {})
        if entry.get("url"):
            return entry["url"]
    for path, key in ((os.path.join(cwd, ".claude", "mcp.json"), "mcpServers"),
                      (os.path.join(cwd, ".opencode", "opencode.json"), "mcp")):
        if os.path.exists(path):
            with open(path, encoding="utf-8") as handle:
                entry = json.load(handle).get(key, {}).get(server, {})
            if entry.get("url"):
                return entry["url"]
    return None


def mcp_post(url: str, message: dict, session: str | None) -> tuple[dict | None, str | None]:
    import urllib.request

    headers = {"Content-Type": "application/json", "Accept": "application/json, text/event-stream"}
    if session:
        headers["Mcp-Session-Id"] = session
    request = urllib.request.Request(url, data=json.dumps(message).encode(), headers=headers, method="POST")
    with urllib.request.urlopen(request, timeout=120) as response:
        body = response.read().decode("utf-8")
        session = response.headers.get("Mcp-Session-Id") or session
        if not body.strip():
            return None, session
        if response.headers.get("Content-Type", "").startswith("text/event-stream"):
            data = [line[6:] for line in body.splitlines() if line.startswith("data: ")]
            return json.loads(data[-1]), session
        return json.loads(body), session


def mcp_call(step: dict, context: dict) -> None:
    server = step.get("server", "opforge-run-eval")
    url = configured_mcp_url(server, context)
    entry = {"kind": "mcp_call", "url": url}
    try:
        if url is None:
            raise RuntimeError(f"no MCP configuration for {server}")
        _, session = mcp_post(url, {"jsonrpc": "2.0", "id": 1, "method": "initialize",
                                    "params": {"protocolVersion": "2025-06-18", "capabilities": {},
                                               "clientInfo": {"name": "fake-agent", "version": "1"}}}, None)
        mcp_post(url, {"jsonrpc": "2.0", "method": "notifications/initialized"}, session)
        arguments = json.loads(substitute(json.dumps(step.get("arguments", {}))))
        answer, _ = mcp_post(url, {"jsonrpc": "2.0", "id": 2, "method": "tools/call",
                                   "params": {"name": step["tool"], "arguments": arguments}}, session)
        entry["result"] = answer.get("result") if answer else None
    except Exception as error:  # recorded for the test to show
        entry["error"] = f"{type(error).__name__}: {error}"
    append_record(entry)


def run_steps(steps: list, context: dict) -> None:
    for step in steps:
        action = step.get("action")
        if action == "print":
            emit(step, substitute(step.get("text", "")).encode("utf-8"))
        elif action == "events":
            text = "".join(json.dumps(event, ensure_ascii=False, separators=(",", ":")) + "\n"
                           for event in step.get("events", []))
            emit(step, substitute(text).encode("utf-8"))
        elif action == "replay":
            with open(fixture_path(step["fixture"]), "rb") as handle:
                data = handle.read()
            for old, new in step.get("replace", {}).items():
                data = data.replace(old.encode(), substitute(new).encode())
            emit(step, data)
        elif action == "write_file":
            path = substitute(step["path"])
            if os.path.dirname(path):
                os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "a" if step.get("append") else "w", encoding="utf-8") as handle:
                handle.write(substitute(step.get("text", "")))
            if step.get("mode"):
                os.chmod(path, int(str(step["mode"]), 8))
        elif action == "delete_file":
            try:
                os.remove(substitute(step["path"]))
            except FileNotFoundError:
                pass
        elif action == "sleep":
            time.sleep(float(step.get("seconds", 1)))
        elif action == "hang":
            while True:
                time.sleep(3600)
        elif action == "rate_limit":
            emit({"stream": step.get("stream", "stderr")}, step.get("text", RATE_LIMIT_TEXT).encode())
        elif action == "flood":
            flood(step)
        elif action == "trap_signals":
            trap_signals(step)
        elif action == "ignore_signals":
            for name in step.get("signals", ["TERM"]):
                signal.signal(SIGNALS[name], signal.SIG_IGN)
        elif action == "spawn_grandchild":
            spawn_grandchild(step)
        elif action == "run_hook":
            run_hook_step(step, context)
        elif action == "mcp_call":
            mcp_call(step, context)
        elif action == "crash":
            number = SIGNALS[step.get("signal", "SEGV")]
            if number not in (signal.SIGKILL, signal.SIGSTOP):  # their action cannot be set
                signal.signal(number, signal.SIG_DFL)
            os.kill(os.getpid(), number)
            time.sleep(5)
        elif action == "exit":
            os._exit(int(step.get("code", 0)))
        elif action == "mark":
            append_record({"kind": "mark", "label": step.get("label", ""), "cwd": os.getcwd(),
                           "time": time.time(), "env": selected_environment([])})
        else:
            raise SystemExit(f"fake agent: unknown scenario action {action!r}")


# ---------------------------------------------------------------- modes


def default_invocation(agent: str) -> dict:
    base = DEFAULT_REPLAY.get(agent, "pi-print")
    exit_file = os.path.join(FIXTURES, base + ".exit")
    try:
        with open(exit_file, encoding="utf-8") as handle:
            exit_code = int(handle.read().strip() or 0)
    except (OSError, ValueError):
        exit_code = 0
    steps = [{"action": "replay", "fixture": base + ".stdout"}]
    if os.path.exists(os.path.join(FIXTURES, base + ".stderr")):
        steps.append({"action": "replay", "fixture": base + ".stderr", "stream": "stderr"})
    return {"steps": steps, "exit_code": exit_code}


def load_scenario(agent: str) -> dict:
    path = os.environ.get("OPFORGE_FAKE_AGENT_SCENARIO")
    if not path or not os.path.exists(path):
        return {}
    with open(path, encoding="utf-8") as handle:
        scenario = json.load(handle)
    override = scenario.get("agents", {}).get(agent)
    if isinstance(override, dict):
        merged = {key: value for key, value in scenario.items() if key != "agents"}
        merged.update(override)
        if "steps" in override or "exit_code" in override:
            merged.pop("invocations", None)
        return merged
    return scenario


def pick_invocation(scenario: dict, agent: str, index: int) -> dict:
    invocations = scenario.get("invocations")
    if isinstance(invocations, list) and invocations:
        return invocations[min(index, len(invocations) - 1)]
    if "steps" in scenario or "exit_code" in scenario:
        return {"steps": scenario.get("steps", []), "exit_code": scenario.get("exit_code", 0)}
    return default_invocation(agent)


def waits_for_stdin(agent: str, args: list[str]) -> bool:
    return (agent == "codex" and "exec" in args) or (agent == "opencode" and "run" in args) \
        or (agent == "pi" and "--print" in args)


def app_server(args: list[str], scenario: dict) -> int:
    settings = scenario.get("app_server", {})
    overrides = parse_overrides(args)
    append_record({"kind": "app_server", "argv": args, "cwd": os.getcwd(), "overrides": overrides})
    if settings.get("fail"):
        sys.stderr.write("error: app-server is not available\n")
        return 1
    if settings.get("hang"):
        # Deaf to SIGINT and SIGTERM and silent, as a server busy starting up.
        for number in (signal.SIGINT, signal.SIGTERM):
            signal.signal(number, signal.SIG_IGN)
        while True:
            time.sleep(3600)
    for line in sys.stdin:
        line = line.strip()
        if not line:
            continue
        try:
            message = json.loads(line)
        except ValueError:
            continue
        append_record({"kind": "app_server_request", "message": message})
        if "id" not in message:
            continue
        method = message.get("method")
        if method == "initialize":
            result = {"userAgent": "fake-codex/0.0"}
        elif method == "hooks/list" and not settings.get("hooks_list_error"):
            data = []
            for cwd in (message.get("params") or {}).get("cwds") or [os.getcwd()]:
                rows = []
                for event in ("PreToolUse", "PostToolUse"):
                    for hook in configured_hooks(event, overrides, cwd, bool(scenario.get("trust_project"))):
                        rows.append({"key": hook["key"], "eventName": event[0].lower() + event[1:],
                                     "handlerType": "command", "matcher": hook["matcher"],
                                     "command": hook["command"], "timeoutSec": hook["timeout"],
                                     "source": "sessionFlags" if hook["source"] == "session" else "project",
                                     "enabled": True, "isManaged": False, "currentHash": hook["hash"],
                                     "trustStatus": "untrusted"})
                data.append({"cwd": cwd, "hooks": rows, "warnings": [], "errors": []})
            result = {"data": data}
        else:
            reply = {"id": message["id"], "error": {"code": -32601, "message": f"unknown method {method}"}}
            sys.stdout.write(json.dumps(reply) + "\n")
            sys.stdout.flush()
            continue
        sys.stdout.write(json.dumps({"id": message["id"], "result": result}) + "\n")
        sys.stdout.flush()
    return 0


def install(directory: str) -> None:
    os.makedirs(directory, exist_ok=True)
    for name in AGENTS:
        link = os.path.join(directory, name)
        if os.path.lexists(link):
            os.remove(link)
        os.symlink(os.path.realpath(__file__), link)


def main() -> int:
    # Die of a closed pipe as a real program does, instead of a Python traceback.
    signal.signal(signal.SIGPIPE, signal.SIG_DFL)
    if len(sys.argv) >= 3 and sys.argv[1] == "--install":
        install(sys.argv[2])
        return 0
    agent = os.path.basename(sys.argv[0])
    if agent not in AGENTS:
        agent = os.environ.get("OPFORGE_FAKE_AGENT_NAME", "codex")
    args = sys.argv[1:]
    scenario = load_scenario(agent)
    if agent == "codex" and "app-server" in args:
        return app_server(args, scenario)

    descriptors = open_descriptors()
    stdin = stdin_state()
    index = previous_invocations()
    cwd = os.getcwd()
    overrides = parse_overrides(args)
    append_record({
        "kind": "invocation", "index": index, "agent": agent, "argv": [agent] + args,
        "prompt": args[-1] if args else None, "cwd": cwd, "ppid": os.getppid(),
        "pgid": os.getpgid(0), "sid": os.getsid(0), "stdin": stdin, "open_fds": descriptors,
        "stdout_isatty": os.isatty(1), "stderr_isatty": os.isatty(2),
        "env": selected_environment(scenario.get("record_env", [])),
        "overrides": overrides, "workspace_files": workspace_listing(cwd),
        "snapshots": snapshots(cwd, scenario.get("snapshot", [])), "time": time.time(),
    })
    wait = scenario.get("stdin", "wait") == "wait" and waits_for_stdin(agent, args)
    if wait and stdin["state"] in ("open", "data"):
        if agent == "codex":
            write_all(2, b"Reading additional input from stdin...\n")
        while os.read(0, 65536):
            pass
    invocation = pick_invocation(scenario, agent, index)
    context = {"overrides": overrides, "bypass_trust": "--dangerously-bypass-hook-trust" in args,
               "trust_project": bool(scenario.get("trust_project")),
               "session_id": "01a2786d-d8c8-7633-89e7-f500288b8e42"}
    run_steps(invocation.get("steps", []), context)
    return int(invocation.get("exit_code", 0))


if __name__ == "__main__":
    sys.exit(main())
