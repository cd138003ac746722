#!/usr/bin/env python3
"""PreToolUse read guard for Codex runs staged by opforge.

Codex runs this script before every tool call with a JSON object on standard
input (`tool_name`, `tool_input`, `cwd`, `tool_use_id`, ...). Shell commands
arrive as tool "Bash" with `tool_input.command`, file edits as "apply_patch".

The read policy lies beside this script in policy.json. With `guard.enabled`
a read is refused when the file lies outside every allowed read root or
matches a deny pattern. A refusal is given on both channels the hook protocol
knows: the deny object on standard output and the reason on standard error
with exit status 2, so every Codex version that honours either one blocks the
call.

Without a readable policy, or when a command is nested too deep to read,
every call is refused: a guard that cannot decide must not let reads through.

The helpers here are shared with tool_trace_hook.py, which imports this file
from the same directory; keep them free of side effects.
"""

from __future__ import annotations

import fnmatch
import json
import os
import re
import shlex
import sys
from datetime import datetime, timezone

POLICY_NAME = "policy.json"
# Given when the policy cannot be read: a guard without its policy refuses
# every call rather than let every call through. It is the policy's own text.
DENY_MESSAGE = ("This read is blocked by opforge workspace policy. Stay within the current workspace and do "
                "not inspect protected files (staged skill implementation files under .codex/skills/*/scripts/ "
                "or opforge-logs/ output). Use the skill instructions and documented command interface instead.")

SHELL_TOOLS = {"bash", "shell", "exec", "exec_command", "local_shell", "container.exec",
               "unified_exec", "command"}
PATCH_TOOLS = {"apply_patch", "applypatch"}

# Programs whose operands are files they read.
FILE_READERS = {
    "cat", "tac", "nl", "head", "tail", "more", "less", "most", "bat", "batcat", "od", "xxd",
    "hexdump", "strings", "base64", "diff", "cmp", "type", "get-content", "gc", "view",
    "md5sum", "sha1sum", "sha256sum", "wc", "sort", "uniq", "cut", "column", "iconv", "source", ".",
}
# Programs whose first operand is a pattern or script and the rest are files.
PATTERN_READERS = {"grep", "egrep", "fgrep", "rg", "ag", "ack", "sed", "awk", "gawk", "mawk"}
# Options whose value is the next word, so that the value is not taken for a file.
OPTION_VALUES = {
    "head": {"-n", "-c"}, "tail": {"-n", "-c"}, "cut": {"-d", "-f", "-c", "-b"},
    "sort": {"-t", "-k", "-o"}, "iconv": {"-f", "-t"}, "od": {"-t", "-N", "-j", "-A"},
    "xxd": {"-l", "-s", "-c"}, "grep": {"-A", "-B", "-C", "-m"}, "egrep": {"-A", "-B", "-C", "-m"},
    "fgrep": {"-A", "-B", "-C", "-m"}, "rg": {"-A", "-B", "-C", "-m", "-g", "-t", "-T"},
    "awk": {"-F", "-v"}, "gawk": {"-F", "-v"}, "mawk": {"-F", "-v"}, "sed": {"-l"},
    "diff": {"-U", "-C"}, "get-content": {"-totalcount", "-tail", "-head", "-encoding"},
}
# Options that carry the pattern, so that no operand is a pattern.
PATTERN_OPTIONS = {"-e", "-f", "--regexp", "--file", "--expression"}
# Words that run the rest of the command line as a command.
PREFIX_WORDS = {"sudo", "command", "exec", "env", "time", "nice", "nohup", "stdbuf", "timeout"}

POWERSHELL_WRAPPER = re.compile(
    r'^"[^"]*\\powershell\.exe"\s+-command\s+(?P<quote>[\'"])(?P<body>.*)(?P=quote)$',
    re.IGNORECASE | re.DOTALL)
BASH_WRAPPER = re.compile(
    r"^(?:\S*/)?(?:bash|sh|zsh)\s+-l?c\s+(?P<quote>['\"])(?P<body>.*)(?P=quote)$", re.DOTALL)


def utc_timestamp() -> str:
    return datetime.now(timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")


def load_policy(hook_dir: str) -> dict | None:
    try:
        with open(os.path.join(hook_dir, POLICY_NAME), encoding="utf-8") as handle:
            policy = json.load(handle)
    except (OSError, ValueError):
        return None
    return policy if isinstance(policy, dict) else None


def read_hook_input() -> dict:
    raw = sys.stdin.buffer.read()
    try:
        payload = json.loads(raw.decode("utf-8", errors="replace") or "{}")
    except ValueError:
        return {}
    return payload if isinstance(payload, dict) else {}


def unwrap_command(command: str) -> str:
    """The script inside `bash -lc '...'` or a PowerShell -Command wrapper."""
    text = command.strip()
    for pattern in (POWERSHELL_WRAPPER, BASH_WRAPPER):
        match = pattern.match(text)
        if match:
            body = match.group("body")
            if match.group("quote") == "'":
                # '\'' is how a single quote travels inside a single-quoted word.
                body = body.replace("'\\''", "'")
            if len(body) >= 2 and body[0] == body[-1] == '"':
                body = body[1:-1]
            return body
    return command


def command_text(tool_input) -> str:
    """The shell command of a tool input: text, an argv list, or a map."""
    value = tool_input
    if isinstance(tool_input, dict):
        value = tool_input.get("command", tool_input.get("cmd", ""))
    if isinstance(value, list):
        words = [str(word) for word in value]
        if len(words) >= 3 and os.path.basename(words[0]) in ("bash", "sh", "zsh") \
                and words[1] in ("-c", "-lc"):
            return words[2]
        return shlex.join(words)
    return unwrap_command(value) if isinstance(value, str) else ""


class TooDeep(Exception):
    """Substitutions nested deeper than the guard reads: refused, not guessed."""


MAX_DEPTH = 8
MAX_GLOB_MATCHES = 4096
OPERATOR_CHARACTERS = ";&|()<>"
ASSIGNMENT = re.compile(r"^([A-Za-z_][A-Za-z0-9_]*)=(.*)$", re.DOTALL)
VARIABLE = re.compile(r"\$(?:([A-Za-z_][A-Za-z0-9_]*)|\{([A-Za-z_][A-Za-z0-9_]*)\})")
DECLARERS = {"export", "declare", "typeset", "local", "readonly"}


def substitution_end(script: str, start: int) -> int:
    """Index just past the substitution (`$(...)`, `<(...)`, `>(...)` or
    backticks) that opens at `start`."""
    if script[start] == "`":
        index = start + 1
        while index < len(script) and script[index] != "`":
            index += 2 if script[index] == "\\" else 1
        return min(index + 1, len(script))
    depth, quote, index = 1, "", start + 2
    while index < len(script):
        character = script[index]
        if quote == "'":
            quote = "" if character == "'" else quote
        elif character == "\\":
            index += 1
        elif quote == '"':
            quote = "" if character == '"' else quote
        elif character in "'\"":
            quote = character
        elif character == "(":
            depth += 1
        elif character == ")":
            depth -= 1
            if depth == 0:
                return index + 1
        index += 1
    return len(script)


def shell_tokens(script: str) -> list[tuple[str, str]]:
    """("word", text) with quotes removed, ("op", text) for runs of operator
    characters, and ("subst", inner script) for each command or process
    substitution, which leaves nothing in the word it stands in."""
    tokens: list[tuple[str, str]] = []
    current, started, quote, index = "", False, "", 0
    while index < len(script):
        character = script[index]
        if quote == "'":
            if character == "'":
                quote = ""
            else:
                current += character
            index += 1
            continue
        if character == "`" or (character in "$<>" and script.startswith("(", index + 1)):
            end = substitution_end(script, index)
            inner = script[index + 1:end - 1] if character == "`" else script[index + 2:end - 1]
            tokens.append(("subst", inner))
            started = True
            index = end
            continue
        if quote == '"':
            if character == '"':
                quote = ""
            elif character == "\\" and index + 1 < len(script):
                index += 1
                current += script[index]
            else:
                current += character
            index += 1
            continue
        if character in "'\"":
            quote, started = character, True
        elif character == "\\" and index + 1 < len(script):
            index += 1
            current += script[index]
            started = True
        elif character.isspace() or character in OPERATOR_CHARACTERS:
            if started:
                tokens.append(("word", current))
            current, started = "", False
            if character == "\n":
                tokens.append(("op", ";"))
            elif character in OPERATOR_CHARACTERS:
                run = character
                while character in "&|<>" and script.startswith(character, index + len(run)):
                    run += character
                tokens.append(("op", run))
                index += len(run) - 1
        elif character == "#" and not started:
            while index + 1 < len(script) and script[index + 1] != "\n":
                index += 1
        else:
            current += character
            started = True
        index += 1
    if started:
        tokens.append(("word", current))
    return tokens


def split_commands(tokens: list[tuple[str, str]]) -> list[list[tuple[str, str]]]:
    commands: list[list[tuple[str, str]]] = [[]]
    for token in tokens:
        if token[0] == "op" and token[1] not in ("<", ">", ">>", "<<", "<<<"):
            commands.append([])
        else:
            commands[-1].append(token)
    return [command for command in commands if command]


def expand_variables(word: str, variables: dict[str, str]) -> str:
    """$NAME and ${NAME}: assignments made earlier in the script, then the environment."""
    def value(match: re.Match) -> str:
        name = match.group(1) or match.group(2)
        if name in variables:
            return variables[name]
        return os.environ.get(name, match.group(0))
    return VARIABLE.sub(value, word)


def expand_word(word: str, variables: dict[str, str] | None = None) -> str:
    return os.path.expanduser(expand_variables(word, variables or {}))


def read_paths_of_script(script: str, cwd: str, depth: int = 0,
                         variables: dict[str, str] | None = None) -> list[tuple[str, str]]:
    """(path, directory it is relative to) for every file the script reads,
    variables expanded; substitutions are read as scripts of their own."""
    if depth > MAX_DEPTH:
        raise TooDeep(script)
    variables = dict(variables or {})
    found: list[tuple[str, str]] = []
    directory = cwd
    for command in split_commands(shell_tokens(script)):
        for kind, inner in command:
            if kind == "subst":
                found.extend(read_paths_of_script(inner, directory, depth + 1, variables))
        words = [(kind, expand_word(text, variables) if kind == "word" else text)
                 for kind, text in command if kind != "subst"]
        # Redirections: "< file" reads, "> file" writes, "<< word" is a here-document.
        operands: list[str] = []
        index = 0
        while index < len(words):
            kind, word = words[index]
            if kind == "op":
                if word == "<" and index + 1 < len(words) and words[index + 1][0] == "word":
                    found.append((words[index + 1][1], directory))
                index += 2
                continue
            operands.append(word)
            index += 1
        declared = bool(operands) and operands[0] in DECLARERS
        if declared:
            operands = operands[1:]
        assignments = [ASSIGNMENT.match(operand) for operand in operands]
        if operands and all(assignments):
            for match in assignments:
                variables[match.group(1)] = match.group(2)
            continue
        if declared:
            continue
        while operands and (ASSIGNMENT.match(operands[0]) or os.path.basename(operands[0]) in PREFIX_WORDS):
            operands = operands[1:]
        if not operands:
            continue
        program = os.path.basename(operands[0]).lower()
        arguments = operands[1:]
        if program == "cd":
            target = arguments[0] if arguments else os.path.expanduser("~")
            directory = os.path.normpath(os.path.join(directory, target))
            continue
        if program in ("bash", "sh", "zsh"):
            for position, argument in enumerate(arguments[:-1]):
                if argument in ("-c", "-lc"):
                    found.extend(read_paths_of_script(arguments[position + 1], directory, depth + 1, variables))
                    break
            continue
        if program not in FILE_READERS and program not in PATTERN_READERS:
            continue
        pattern_given = any(argument in PATTERN_OPTIONS or argument.startswith(("--regexp=", "--file="))
                            for argument in arguments)
        takes_value = OPTION_VALUES.get(program, set())
        positional = []
        skip_next = False
        for argument in arguments:
            if skip_next:
                skip_next = False
                continue
            if argument.startswith("-") and argument != "-":
                # "-e PATTERN" carries the pattern; "-f FILE" names a file that is read.
                skip_next = argument in takes_value or argument.lower() in takes_value \
                    or argument in ("-e", "--regexp", "--expression")
                continue
            positional.append(argument)
        if program in PATTERN_READERS and not pattern_given:
            positional = positional[1:]
        for argument in positional:
            if argument != "-":
                found.append((argument, directory))
    return found


def tool_read_paths(tool_name: str, tool_input, cwd: str) -> list[tuple[str, str]]:
    name = (tool_name or "").lower()
    if name in PATCH_TOOLS or name.startswith("mcp__"):
        return []
    if name in SHELL_TOOLS:
        return read_paths_of_script(command_text(tool_input), cwd)
    # File tools of other shapes name their file directly.
    paths: list[tuple[str, str]] = []
    if isinstance(tool_input, dict):
        for key in ("file_path", "path", "notebook_path", "filename"):
            value = tool_input.get(key)
            if isinstance(value, str) and value:
                paths.append((value, cwd))
        for value in tool_input.get("paths", []) if isinstance(tool_input.get("paths"), list) else []:
            if isinstance(value, str) and value:
                paths.append((value, cwd))
    return paths


def expand_glob(pattern: str) -> list[str]:
    """The existing paths an absolute pattern names, one directory level at a
    time. Unlike the shell's default, "*" also matches names that begin with
    a dot: a guard must see everything a shell with dotglob could read."""
    paths = ["/"]
    for part in pattern.split("/"):
        if not part:
            continue
        found: list[str] = []
        for base in paths:
            if any(character in part for character in "*?["):
                try:
                    names = sorted(os.listdir(base))
                except OSError:
                    continue
                found.extend(os.path.join(base, name) for name in names if fnmatch.fnmatchcase(name, part))
            elif os.path.lexists(os.path.join(base, part)):
                found.append(os.path.join(base, part))
        paths = found[:MAX_GLOB_MATCHES]
    return paths


def resolve_candidates(raw: str, directory: str) -> list[str]:
    """Absolute, link-resolved paths a written path stands for (globs expanded)."""
    text = expand_word(raw)
    if not text or text.startswith("/dev/"):
        return []
    absolute = os.path.normpath(os.path.join(directory, text))
    if any(character in text for character in "*?["):
        matches = expand_glob(absolute)
        if matches:
            return [os.path.realpath(match) for match in matches]
    return [os.path.realpath(absolute)]


def within(path: str, root: str) -> bool:
    root = root.rstrip("/") or "/"
    return path == root or path.startswith(root if root == "/" else root + "/")


def matches_deny(path: str, patterns: list[str]) -> bool:
    for pattern in patterns:
        if fnmatch.fnmatchcase(path, pattern) or fnmatch.fnmatchcase(path + "/", pattern):
            return True
    return False


def denied_read(path: str, guard: dict) -> bool:
    roots = [str(root) for root in guard.get("allow_read_roots", []) if root]
    patterns = [str(pattern) for pattern in guard.get("deny_read_globs", []) if pattern]
    if matches_deny(path, patterns):
        return True
    return bool(roots) and not any(within(path, root) for root in roots)


def guard_section(policy: dict) -> dict:
    guard = policy.get("guard")
    section = dict(guard) if isinstance(guard, dict) else {}
    for key in ("allow_read_roots", "deny_read_globs", "deny_message"):
        section.setdefault(key, policy.get(key))
    return section


def append_event(trace_path: str, event: dict) -> None:
    """One whole line per event in a single O_APPEND write, shared with other writers."""
    event.setdefault("timestamp", utc_timestamp())
    line = json.dumps(event, ensure_ascii=False, separators=(",", ":")) + "\n"
    data = line.encode("utf-8", errors="replace")
    directory = os.path.dirname(trace_path)
    if directory:
        os.makedirs(directory, exist_ok=True)
    descriptor = os.open(trace_path, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)
    try:
        written = os.write(descriptor, data)
        if 0 < written < len(data):
            # A short write (disk full): take the fragment back out so the
            # file ends at a line boundary and the next line stays whole. Our
            # offset is the fragment's end; if another writer appended since,
            # leave the file alone.
            end = os.lseek(descriptor, 0, os.SEEK_CUR)
            if os.fstat(descriptor).st_size == end:
                os.ftruncate(descriptor, end - written)
    finally:
        os.close(descriptor)


def trace_settings(policy: dict) -> tuple[str | None, str]:
    trace = policy.get("trace") if isinstance(policy.get("trace"), dict) else {}
    if not trace.get("enabled") or not trace.get("path"):
        return None, ""
    return str(trace["path"]), str(trace.get("run_id") or "")


def display_path(path: str, workspace_root: str) -> str:
    if workspace_root and within(path, workspace_root):
        return os.path.relpath(path, workspace_root).replace(os.sep, "/")
    return path.replace(os.sep, "/")


def deny(reason: str) -> int:
    answer = {"hookSpecificOutput": {"hookEventName": "PreToolUse",
                                     "permissionDecision": "deny",
                                     "permissionDecisionReason": reason}}
    sys.stdout.write(json.dumps(answer) + "\n")
    sys.stdout.flush()
    sys.stderr.write(reason + "\n")
    return 2


def main() -> int:
    payload = read_hook_input()
    policy = load_policy(os.path.dirname(os.path.abspath(__file__)))
    if policy is None:
        return deny(DENY_MESSAGE)
    guard = guard_section(policy)
    if not guard.get("enabled"):
        return 0
    workspace_root = str(policy.get("workspace_root") or "")
    cwd = str(payload.get("cwd") or workspace_root or os.getcwd())
    tool_name = str(payload.get("tool_name") or "")
    deny_message = str(guard.get("deny_message") or DENY_MESSAGE)
    blocked: list[str] = []
    try:
        reads = tool_read_paths(tool_name, payload.get("tool_input"), cwd)
    except TooDeep:
        return deny(deny_message)
    for raw, directory in reads:
        for path in resolve_candidates(raw, directory):
            if denied_read(path, guard) and path not in blocked:
                blocked.append(path)
    if not blocked:
        return 0
    trace_path, run_id = trace_settings(policy)
    if trace_path:
        now = utc_timestamp()
        for path in blocked:
            try:
                append_event(trace_path, {
                    "schema_version": 1, "type": "file_access", "phase": "instant",
                    "tool_use_id": str(payload.get("tool_use_id") or ""), "tool": tool_name,
                    "action": "read", "path": display_path(path, workspace_root),
                    "start_time": now, "end_time": now, "status": "denied",
                    "summary": f"read of {display_path(path, workspace_root)} denied by workspace policy",
                    "source": "codex_hook", "confidence": "high", "run_id": run_id,
                })
            except OSError:
                pass
    return deny(deny_message)


if __name__ == "__main__":
    try:
        sys.exit(main())
    except Exception as error:  # a guard that cannot decide refuses
        sys.stderr.write(f"opforge read guard failed: {error}\n")
        sys.exit(deny(DENY_MESSAGE))
