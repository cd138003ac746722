"""Stand-in for the OpenHands agent SDK: the names opforge uses, each
recording how it was called (see openhands/_standin.py)."""

from __future__ import annotations

import os
import sys

from openhands import _standin


class LLM:
    def __init__(self, model, api_key, base_url=None, **extra):
        self.model = model
        self.api_key = api_key
        self.base_url = base_url
        secret = api_key.get_secret_value() if hasattr(api_key, "get_secret_value") else None
        # The key itself is never recorded: only that it arrived as a secret.
        _standin.record("LLM", model=model, base_url=base_url, extra=sorted(extra), argv=sys.argv,
                        api_key_type=type(api_key).__name__,
                        api_key_is_secret=secret is not None and str(api_key) != secret,
                        api_key_length=len(secret or ""))


class Tool:
    def __init__(self, name):
        self.name = name


class AgentContext:
    def __init__(self, skills=None):
        self.skills = list(skills or [])
        _standin.record("AgentContext", skill_sources=[str(s.source) for s in self.skills])


class LLMSummarizingCondenser:
    def __init__(self, llm):
        self.llm = llm


class Agent:
    def __init__(self, llm, tools, agent_context=None, condenser=None):
        _standin.record("Agent", tools=[tool.name for tool in tools],
                        has_context=agent_context is not None,
                        condenser=type(condenser).__name__,
                        condenser_uses_same_llm=getattr(condenser, "llm", None) is llm)
        self.llm = llm


class NeverConfirm:
    pass


class _Skill:
    def __init__(self, name, source):
        self.name = name
        self.source = source


def load_project_skills(workspace):
    _standin.record("load_project_skills", workspace=str(workspace))
    if _standin.scenario().get("skip_skills"):
        return []
    root = os.path.join(str(workspace), ".openhands", "skills")
    found = []
    for name in sorted(os.listdir(root)) if os.path.isdir(root) else []:
        path = os.path.join(root, name, "SKILL.md")
        if os.path.isfile(path):
            found.append(_Skill(name, path))
    return found


class _Opaque:
    pass


class _Event:
    def __init__(self, **fields):
        for key, value in fields.items():
            setattr(self, key, value)

    def __repr__(self):
        return object.__repr__(self)

    __str__ = __repr__


class _Result:
    def __init__(self, text):
        self.text = text

    __str__ = object.__repr__


class Conversation:
    def __init__(self, agent, workspace, callbacks=None, **extra):
        self.callbacks = list(callbacks or [])
        self.messages = []
        self.policy = None
        _standin.record("Conversation", workspace=str(workspace), callbacks=len(self.callbacks),
                        extra=sorted(extra))

    def set_confirmation_policy(self, policy):
        self.policy = policy
        _standin.record("set_confirmation_policy", policy=type(policy).__name__)

    def send_message(self, message):
        self.messages.append(message)
        _standin.record("send_message", message=message)

    def run(self):
        plan = _standin.scenario()
        _standin.record("run")
        if plan.get("leak_key"):
            key = self.agent_key()
            print("debug: using key " + key)
            sys.stderr.write("debug: key " + key + "\n")
            raise RuntimeError("authentication failed for key " + key)
        for item in plan.get("events", []):
            if isinstance(item, str):
                event = item
            elif item.get("opaque"):
                event = _Opaque()
            else:
                event = _Event(**item)
            for callback in self.callbacks:
                callback(event)
        if plan.get("raise"):
            raise RuntimeError(plan["raise"])
        final = plan.get("final")
        return None if final is None else _Result(final)

    @staticmethod
    def agent_key():
        return _LAST_KEY[0]


_LAST_KEY = [""]
_original_llm_init = LLM.__init__


def _remember_key(self, model, api_key, base_url=None, **extra):
    _original_llm_init(self, model, api_key, base_url, **extra)
    _LAST_KEY[0] = api_key.get_secret_value() if hasattr(api_key, "get_secret_value") else str(api_key)


LLM.__init__ = _remember_key
