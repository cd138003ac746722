"""Long-lived host that runs functions of skill bundle scripts for opforge.

Requests arrive as JSON lines on descriptor 3, replies leave as JSON lines on
descriptor 4, so whatever a script prints on stdout or stderr reaches the
console and can never be mistaken for a reply. Each script is loaded once per
host and its folder is importable.

Lines are UTF-8 except for the raw bytes of file names that are not
(Python's surrogateescape on both sides).

Request: {"id": n, "op": "call"|"has", "script": path, "function": name,
          "args": [...], "kwargs": {...}, "capture": bool}
Reply:   {"id": n, "ok": true, "value": ...}
         {"id": n, "ok": false, "kind": "ValueError", "message": "..."}
A request may also be {"id": n, "op": "batch", "calls": [request, ...]}; its
value is the list of the replies of the calls.
"""

import contextlib
import dataclasses
import enum
import importlib.util
import io
import json
import os
import pathlib
import signal
import sys
import threading
import time
import traceback

_modules = {}


class SkillLoadError(Exception):
    pass


def _debug_enabled():
    return os.environ.get("OPFORGE_DEBUG", "").strip().lower() in ("1", "true", "yes", "on")


def _watch_parent(parent_pid):
    # A host whose program died (even by SIGKILL) must not linger.
    while True:
        time.sleep(0.5)
        if os.getppid() != parent_pid:
            os._exit(0)


def _load(script):
    path = os.path.abspath(script)
    module = _modules.get(path)
    if module is not None:
        return module
    if not os.path.isfile(path):
        raise FileNotFoundError(f"Skill script does not exist: {script}")
    folder = os.path.dirname(path)
    if folder not in sys.path:
        sys.path.insert(0, folder)
    stem = pathlib.Path(path).stem
    unique_name = "opforge_skill_" + str(len(_modules)) + "_" + stem.replace("-", "_")
    try:
        module_spec = importlib.util.spec_from_file_location(unique_name, path)
        if module_spec is None or module_spec.loader is None:
            raise ImportError("no loader")
        module = importlib.util.module_from_spec(module_spec)
        sys.modules[unique_name] = module
        # Sibling scripts import each other by plain name; share one copy.
        sys.modules.setdefault(stem, module)
        module_spec.loader.exec_module(module)
    except Exception as error:
        sys.modules.pop(unique_name, None)
        if sys.modules.get(stem) is module:
            del sys.modules[stem]
        if _debug_enabled():
            traceback.print_exc()
        raise SkillLoadError(f"Unable to load skill script: {script}") from error
    _modules[path] = module
    return module


def _to_json(value):
    if value is None or isinstance(value, (bool, int, float, str)):
        return value
    if dataclasses.is_dataclass(value) and not isinstance(value, type):
        return {f.name: _to_json(getattr(value, f.name)) for f in dataclasses.fields(value)}
    if isinstance(value, tuple) and hasattr(value, "_asdict"):
        return {k: _to_json(v) for k, v in value._asdict().items()}
    if isinstance(value, dict):
        return {str(k): _to_json(v) for k, v in value.items()}
    if isinstance(value, (list, tuple, set, frozenset)):
        return [_to_json(v) for v in value]
    if isinstance(value, enum.Enum):
        return _to_json(value.value)
    if isinstance(value, os.PathLike):
        return os.fspath(value)
    if isinstance(value, bytes):
        return value.decode("utf-8", "replace")
    raise TypeError(f"Skill function returned a value that is not JSON: {type(value).__name__}")


def _from_json(value):
    # {"$stream": "stdout"|"stderr"} stands for one of our console streams.
    if isinstance(value, dict):
        if set(value) == {"$stream"}:
            return sys.stdout if value["$stream"] == "stdout" else sys.stderr
        return {k: _from_json(v) for k, v in value.items()}
    if isinstance(value, list):
        return [_from_json(v) for v in value]
    return value


def _error_reply(request_id, error):
    kind = type(error).__name__
    if isinstance(error, SkillLoadError):
        kind = "SkillLoadError"
    elif isinstance(error, FileNotFoundError):
        kind = "FileNotFoundError"
    if isinstance(error, KeyError) and error.args:
        message = str(error.args[0])
    else:
        message = str(error) or kind
    if _debug_enabled() and not isinstance(error, SkillLoadError):
        traceback.print_exception(error)
    return {"id": request_id, "ok": False, "kind": kind, "message": message}


def _handle(request):
    request_id = request.get("id")
    op = request.get("op", "call")
    try:
        if op == "batch":
            return {"id": request_id, "ok": True,
                    "value": [_handle(call) for call in request.get("calls", [])]}
        module = _load(request["script"])
        function_name = request["function"]
        if op == "has":
            return {"id": request_id, "ok": True,
                    "value": callable(getattr(module, function_name, None))}
        function = getattr(module, function_name, None)
        if not callable(function):
            raise AttributeError(
                f"Skill script {request['script']} has no function {function_name}")
        args = _from_json(request.get("args", []))
        kwargs = _from_json(request.get("kwargs", {}))
        if request.get("capture"):
            out, err = io.StringIO(), io.StringIO()
            with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
                value = function(*args, **kwargs)
            return {"id": request_id, "ok": True, "value": _to_json(value),
                    "stdout": out.getvalue(), "stderr": err.getvalue()}
        value = function(*args, **kwargs)
        sys.stdout.flush()
        sys.stderr.flush()
        return {"id": request_id, "ok": True, "value": _to_json(value)}
    except BaseException as error:  # a reply for every request, whatever happens
        if isinstance(error, KeyboardInterrupt):
            raise
        return _error_reply(request_id, error)


def _encoded_line(text):
    try:
        return (text + "\n").encode("utf-8", "surrogateescape")
    except UnicodeEncodeError:
        # A lone surrogate that stands for no byte (decoded from a "\\udXXX"
        # escape): its UTF-8-like bytes, which opforge keeps as raw bytes.
        return (text + "\n").encode("utf-8", "surrogatepass")


def _unwind_on_terminate(signal_number, frame):
    # opforge was interrupted: leave through every cleanup of the running call.
    raise KeyboardInterrupt


def main():
    threading.Thread(target=_watch_parent, args=(os.getppid(),), daemon=True).start()
    signal.signal(signal.SIGTERM, _unwind_on_terminate)
    # A file name need not be UTF-8: its raw bytes travel as they are and
    # become the text os.fsdecode gives (and back), both ways.
    requests = os.fdopen(3, "r", encoding="utf-8", errors="surrogateescape")
    replies = os.fdopen(4, "wb")
    # Scripts print such names too: they reach the console as their bytes.
    for stream in (sys.stdout, sys.stderr):
        stream.reconfigure(errors="surrogateescape")
    try:
        _serve(requests, replies)
    except KeyboardInterrupt:
        sys.exit(128 + signal.SIGTERM)


def _serve(requests, replies):
    for line in requests:
        if not line.strip():
            continue
        try:
            request = json.loads(line)
        except ValueError as error:
            reply = {"id": None, "ok": False, "kind": "ValueError",
                     "message": f"Malformed skill host request: {error}"}
        else:
            reply = _handle(request)
        try:
            text = json.dumps(reply, ensure_ascii=False, allow_nan=True)
        except (TypeError, ValueError) as error:
            text = json.dumps(_error_reply(reply.get("id"), TypeError(str(error))))
        replies.write(_encoded_line(text))
        replies.flush()


if __name__ == "__main__":
    main()
