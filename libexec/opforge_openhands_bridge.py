#!/usr/bin/env python3
"""Runs one OpenHands SDK conversation for opforge's OpenHands backend.

opforge starts this script with the Python interpreter that has the
openhands-sdk and openhands-tools packages, and talks to it like this:

  standard input   one JSON object: {"workspace": path, "prompt": text}
  environment      LLM_API_KEY (the key; never on the command line),
                   OPFORGE_OPENHANDS_MODEL, and OPFORGE_OPENHANDS_BASE_URL
                   when a base URL is set (already normalised by opforge)
  standard output  JSON lines, one per message:
                     {"type": "event", "text": ...}   an event with text
                     {"type": "final", "text": ...}   the run's final text
                     {"type": "error", "kind": "setup" | "failure",
                      "message": ...}                 the run failed

Anything the SDK itself prints goes to standard error, so that the message
stream stays clean. The key is removed from this process's environment once
read, so the agent's terminal commands never see it.
"""

from __future__ import annotations

import json
import os
import re
import sys

MISSING_SDK = ("OpenHands backend requires the openhands-sdk and openhands-tools packages "
               "to be installed.")
GENERIC_OBJECT_FORM = re.compile(r"<[A-Za-z_][\w.]* object at 0x[0-9a-fA-F]+>")


class SetupError(RuntimeError):
    """A failure of the set-up; its message is the run's error text unchanged."""


class _Messages:
    """The protocol channel: a private copy of the original standard output."""

    def __init__(self) -> None:
        channel = os.dup(1)
        os.dup2(2, 1)  # whatever the SDK prints lands on standard error
        self._stream = os.fdopen(channel, "w", encoding="utf-8", buffering=1)
        sys.stdout = sys.stderr

    def send(self, message: dict) -> None:
        self._stream.write(json.dumps(message, ensure_ascii=False) + "\n")
        self._stream.flush()


def text_of(value) -> str:
    """The text of an event or result; empty when it has none."""
    if value is None:
        return ""
    if isinstance(value, str):
        return value.strip()
    for attribute in ("text", "content", "message", "value"):
        candidate = getattr(value, attribute, None)
        if isinstance(candidate, str) and candidate.strip():
            return candidate.strip()
    try:
        form = str(value).strip()
    except Exception:  # an event whose text form itself fails has no text
        return ""
    return "" if GENERIC_OBJECT_FORM.fullmatch(form) else form


def secret(text: str):
    try:
        from pydantic import SecretStr
    except ImportError:  # the SDK depends on pydantic; this only serves stand-ins
        class SecretStr(str):  # type: ignore[no-redef]
            def get_secret_value(self) -> str:
                return str.__str__(self)

            def __repr__(self) -> str:
                return "SecretStr('**********')"

            __str__ = __repr__
    return SecretStr(text)


def load_sdk() -> dict:
    try:
        from openhands.sdk import (LLM, Agent, AgentContext, Conversation,
                                   LLMSummarizingCondenser, NeverConfirm, Tool,
                                   load_project_skills)
        from openhands.tools import FileEditorTool, TaskTrackerTool, TerminalTool
    except ImportError as error:
        raise SetupError(MISSING_SDK) from error
    return {"LLM": LLM, "Agent": Agent, "AgentContext": AgentContext, "Conversation": Conversation,
            "LLMSummarizingCondenser": LLMSummarizingCondenser, "NeverConfirm": NeverConfirm,
            "Tool": Tool, "load_project_skills": load_project_skills,
            "tools": (TerminalTool, FileEditorTool, TaskTrackerTool)}


def staged_skill_files(skills_dir: str) -> list[str]:
    files = []
    for name in sorted(os.listdir(skills_dir)):
        candidate = os.path.join(skills_dir, name, "SKILL.md")
        if os.path.isdir(os.path.join(skills_dir, name)) and os.path.isfile(candidate):
            files.append(os.path.realpath(candidate))
    return files


def project_skills(sdk: dict, workspace: str) -> list:
    skills_dir = os.path.join(workspace, ".openhands", "skills")
    if not os.path.isdir(skills_dir):
        raise SetupError(f"OpenHands skills path does not exist: {skills_dir}")
    loaded = list(sdk["load_project_skills"](workspace) or [])
    staged = staged_skill_files(skills_dir)
    if staged:
        sources = {os.path.realpath(str(source)) for source in
                   (getattr(skill, "source", None) for skill in loaded) if source}
        missing = sorted(path for path in staged if path not in sources)
        if missing:
            raise SetupError("OpenHands project skill loading did not include staged skills: "
                             + ", ".join(missing))
    return loaded


def tool_name(tool_class) -> str:
    name = getattr(tool_class, "name", None)
    return name if isinstance(name, str) and name else tool_class.__name__


def run_conversation(request: dict, messages: _Messages) -> str:
    api_key = os.environ.pop("LLM_API_KEY", "")
    model = os.environ.get("OPFORGE_OPENHANDS_MODEL", "")
    base_url = os.environ.get("OPFORGE_OPENHANDS_BASE_URL", "")
    workspace = str(request["workspace"])
    sdk = load_sdk()

    llm_settings = {"model": model, "api_key": secret(api_key)}
    if base_url:
        llm_settings["base_url"] = base_url
    llm = sdk["LLM"](**llm_settings)
    skills = project_skills(sdk, workspace)
    context = sdk["AgentContext"](skills=skills)
    tools = [sdk["Tool"](name=tool_name(tool_class)) for tool_class in sdk["tools"]]
    agent = sdk["Agent"](llm=llm, tools=tools, agent_context=context,
                         condenser=sdk["LLMSummarizingCondenser"](llm=llm))

    def on_event(event) -> None:
        text = text_of(event)
        if text:
            messages.send({"type": "event", "text": text})

    conversation = sdk["Conversation"](agent=agent, workspace=workspace, callbacks=[on_event])
    conversation.set_confirmation_policy(sdk["NeverConfirm"]())
    conversation.send_message(str(request["prompt"]))
    return text_of(conversation.run())


def main() -> int:
    messages = _Messages()
    try:
        request = json.loads(sys.stdin.read() or "{}")
        final = run_conversation(request, messages)
    except SetupError as error:
        messages.send({"type": "error", "kind": "setup", "message": str(error)})
        return 1
    except Exception as error:  # reported as "OpenHands backend failed: ..."
        detail = str(error) or type(error).__name__
        messages.send({"type": "error", "kind": "failure", "message": detail})
        return 1
    messages.send({"type": "final", "text": final})
    return 0


if __name__ == "__main__":
    sys.exit(main())
