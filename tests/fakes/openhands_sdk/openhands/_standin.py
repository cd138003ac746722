"""Scenario and call record shared by the stand-in SDK and tools packages.

OPFORGE_FAKE_OPENHANDS_SCENARIO names a JSON file (every key optional):
  {"events": [...],            # what the conversation emits: a text, or an
                               # object {"text"|"content"|"message"|"value": ...},
                               # or {"opaque": true} (an object without text)
   "final": "text" | null,     # the text of what run() returns
   "raise": "message",         # run() raises RuntimeError(message)
   "skip_skills": false,       # load_project_skills finds nothing
   "tools_missing": false,     # the tools package fails to import
   "leak_key": false}          # run() prints the API key and raises with it
OPFORGE_FAKE_OPENHANDS_RECORD names a JSON Lines file; every call appends
{"call": name, ...arguments as JSON}.
"""

from __future__ import annotations

import json
import os


def scenario() -> dict:
    path = os.environ.get("OPFORGE_FAKE_OPENHANDS_SCENARIO")
    if not path or not os.path.exists(path):
        return {}
    with open(path, encoding="utf-8") as handle:
        return json.load(handle)


def record(call: str, **fields) -> None:
    path = os.environ.get("OPFORGE_FAKE_OPENHANDS_RECORD")
    if not path:
        return
    with open(path, "a", encoding="utf-8") as handle:
        handle.write(json.dumps({"call": call, **fields}, default=repr) + "\n")
