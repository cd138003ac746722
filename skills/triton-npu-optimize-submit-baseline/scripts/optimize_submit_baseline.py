#!/usr/bin/env python3
"""Check, and optionally record, the optimize baseline of an operator workspace.

A baseline is established when `baseline/state.json` holds every field of
`references/contract.json`, the files it names exist, the correctness test and
the benchmark passed, and the perf artifact is readable by the run-eval skill's
perf parser. opforge calls the functions below to check the baseline before it
launches rounds, to resume a session and to report status; agents run this
file from the command line to submit their baseline (see `--help`).
"""

from __future__ import annotations

import argparse
import dataclasses
import json
import os
import sys
from pathlib import Path
from typing import Any, Optional

_SKILL_DIR = Path(os.path.abspath(__file__)).parent.parent
CONTRACT_PATH = _SKILL_DIR / "references" / "contract.json"

BASELINE_DIR_NAME = "baseline"
STATE_FILE_NAME = "state.json"
PASSED = "passed"
PATH_FIELDS = ("source_operator", "baseline_operator", "test_file", "bench_file", "perf_artifact")
TEXT_FIELDS = ("test_mode", "bench_mode")
STATUS_FIELDS = ("correctness_status", "benchmark_status")
ESTABLISHED_FIELD = "baseline_established"

_contract_fields: Optional[dict] = None


@dataclasses.dataclass
class OptimizeCheckResult:
    kind: str
    status: str
    issues: list
    summary: str
    next_option: Optional[str] = None


@dataclasses.dataclass
class BaselineState:
    source_operator: str
    baseline_operator: str
    test_file: str
    bench_file: str
    perf_artifact: str
    test_mode: str
    bench_mode: str
    correctness_status: str
    benchmark_status: str
    baseline_established: bool
    state_path: str


@dataclasses.dataclass
class BaselineArtifactsInspection:
    workspace: str
    baseline_dir: str
    baseline_dir_exists: bool
    state_path: str
    state_exists: bool
    state_error: Optional[str]
    perf_files: list
    perf_artifact: Optional[str]
    operator_snapshots: list
    pt_files: list


def baseline_state_fields() -> dict:
    """Field name -> description, in contract order."""
    global _contract_fields
    if _contract_fields is None:
        try:
            data = json.loads(CONTRACT_PATH.read_text(encoding="utf-8"))
        except (OSError, ValueError) as error:
            raise RuntimeError(f"Unable to read baseline contract {CONTRACT_PATH}: {error}") from error
        fields = data.get("baseline_state_fields") if isinstance(data, dict) else None
        if not isinstance(fields, dict) or not fields:
            raise RuntimeError(f"Baseline contract {CONTRACT_PATH} has no baseline_state_fields object")
        _contract_fields = fields
    return _contract_fields


def _perf_parser():
    """The run-eval skill's perf parser module, found beside this skill."""
    candidates = [_SKILL_DIR.parent, Path(os.path.realpath(__file__)).parent.parent.parent]
    for skills_dir in candidates:
        scripts = skills_dir / "triton-npu-run-eval" / "scripts"
        if (scripts / "perf_artifacts.py").is_file():
            if str(scripts) not in sys.path:
                sys.path.append(str(scripts))
            break
    import perf_artifacts  # noqa: E402  (path set just above)

    return perf_artifacts


def read_state_file(path: Path) -> dict:
    """The JSON object of a state file; ValueError naming the file otherwise."""
    if not path.is_file():
        raise ValueError(f"{path} does not exist")
    try:
        data = json.loads(path.read_text(encoding="utf-8"))
    except UnicodeDecodeError as error:
        raise ValueError(f"{path} is not UTF-8 text: {error}") from error
    except ValueError as error:
        raise ValueError(f"{path} is not valid JSON: {error}") from error
    except OSError as error:
        raise ValueError(f"{path} cannot be read: {error}") from error
    if not isinstance(data, dict):
        raise ValueError(f"{path} must hold a JSON object")
    return data


def resolve_state_path(baseline_dir: Path, value: str) -> Path:
    """A relative path field is relative to baseline/; an absolute one stays."""
    path = Path(value)
    return path if path.is_absolute() else baseline_dir / path


def _shape_issues(state: dict) -> list:
    issues = []
    for field in baseline_state_fields():
        if field not in state:
            issues.append(f"baseline/state.json is missing required field `{field}`")
    for field in PATH_FIELDS + TEXT_FIELDS + STATUS_FIELDS:
        if field in state and (not isinstance(state[field], str) or not state[field].strip()):
            issues.append(f"`{field}` in baseline/state.json must be a non-empty text")
    if ESTABLISHED_FIELD in state and not isinstance(state[ESTABLISHED_FIELD], bool):
        issues.append(f"`{ESTABLISHED_FIELD}` in baseline/state.json must be true or false")
    return issues


def _baseline_issues(baseline_dir: Path) -> tuple:
    """(issues, perf artifact path or None) of one baseline directory."""
    if not baseline_dir.is_dir():
        return [f"baseline directory does not exist: {baseline_dir}"], None
    try:
        state = read_state_file(baseline_dir / STATE_FILE_NAME)
    except ValueError as error:
        return [f"baseline state is unusable: {error}"], None
    issues = _shape_issues(state)
    for field in PATH_FIELDS:
        value = state.get(field)
        if isinstance(value, str) and value.strip():
            target = resolve_state_path(baseline_dir, value)
            if not target.is_file():
                issues.append(f"`{field}` names a file that does not exist: {value}")
    for field in STATUS_FIELDS:
        value = state.get(field)
        if isinstance(value, str) and value.strip() and value != PASSED:
            issues.append(f"`{field}` is `{value}`, expected `{PASSED}`")
    if state.get(ESTABLISHED_FIELD) is False:
        issues.append(f"`{ESTABLISHED_FIELD}` is not `true`")
    elif state.get(ESTABLISHED_FIELD) is True and any(state.get(f) != PASSED for f in STATUS_FIELDS):
        issues.append(
            f"`{ESTABLISHED_FIELD}` is `true` although correctness and benchmark have not both passed")

    perf_path = None
    perf_value = state.get("perf_artifact")
    if isinstance(perf_value, str) and perf_value.strip():
        candidate = resolve_state_path(baseline_dir, perf_value)
        if candidate.is_file():
            perf_path = candidate
            try:
                values = _perf_parser().parse_perf_file(str(candidate))
            except ImportError as error:
                issues.append(f"run-eval perf parser is unavailable: {error}")
            except (ValueError, OSError) as error:
                issues.append(f"perf artifact is not readable by the run-eval parser: {error}")
            else:
                if not values:
                    issues.append(f"perf artifact holds no latency values: {perf_value}")
    return issues, perf_path


def check_baseline(baseline_dir) -> OptimizeCheckResult:
    """The baseline contract check of one `baseline/` directory."""
    issues, perf_path = _baseline_issues(Path(baseline_dir))
    if issues:
        return OptimizeCheckResult(
            kind="baseline",
            status="fail",
            issues=issues,
            summary="baseline check requires fixes: " + "; ".join(issues),
            next_option="fix the listed issues, update baseline/state.json and submit the baseline again",
        )
    return OptimizeCheckResult(
        kind="baseline",
        status="pass",
        issues=[],
        summary=f"baseline established with perf artifact {perf_path}",
        next_option=None,
    )


def load_baseline_state(workspace) -> BaselineState:
    """The baseline state record; ValueError when state.json is missing or unusable."""
    path = Path(workspace) / BASELINE_DIR_NAME / STATE_FILE_NAME
    state = read_state_file(path)
    problems = _shape_issues(state)
    if problems:
        raise ValueError(f"invalid {path}: " + "; ".join(problems))
    return BaselineState(
        **{field: state[field] for field in PATH_FIELDS + TEXT_FIELDS + STATUS_FIELDS},
        baseline_established=state[ESTABLISHED_FIELD],
        state_path=str(path),
    )


def baseline_gate_issues(workspace) -> list:
    """Why the workspace has no established baseline; empty when it has one."""
    return _baseline_issues(Path(workspace) / BASELINE_DIR_NAME)[0]


def inspect_baseline_artifacts(workspace) -> BaselineArtifactsInspection:
    workspace = Path(workspace)
    baseline_dir = workspace / BASELINE_DIR_NAME
    state_path = baseline_dir / STATE_FILE_NAME
    exists = baseline_dir.is_dir()
    names = sorted(entry.name for entry in baseline_dir.iterdir()) if exists else []
    state_error = None
    perf_artifact = None
    if state_path.is_file():
        try:
            state = read_state_file(state_path)
        except ValueError as error:
            state_error = str(error)
        else:
            value = state.get("perf_artifact")
            if isinstance(value, str) and value.strip():
                perf_artifact = str(resolve_state_path(baseline_dir, value))
    return BaselineArtifactsInspection(
        workspace=str(workspace),
        baseline_dir=str(baseline_dir),
        baseline_dir_exists=exists,
        state_path=str(state_path),
        state_exists=state_path.is_file(),
        state_error=state_error,
        perf_files=[n for n in names if n.endswith("_perf.txt") or n == "perf.txt"],
        perf_artifact=perf_artifact,
        operator_snapshots=[n for n in names if n.endswith(".py")],
        pt_files=[n for n in names if n.endswith(".pt")],
    )


def _record_state(baseline_dir: Path, updates: dict) -> Path:
    """Merges the given fields into state.json and derives baseline_established."""
    path = baseline_dir / STATE_FILE_NAME
    state = {}
    if path.is_file():
        state = read_state_file(path)
    state.update(updates)
    state[ESTABLISHED_FIELD] = all(state.get(field) == PASSED for field in STATUS_FIELDS)
    ordered = {field: state[field] for field in baseline_state_fields() if field in state}
    ordered.update({k: v for k, v in state.items() if k not in ordered})
    baseline_dir.mkdir(parents=True, exist_ok=True)
    temporary = path.with_name(f".{path.name}.{os.getpid()}.tmp")
    temporary.write_text(json.dumps(ordered, indent=2, ensure_ascii=False) + "\n", encoding="utf-8")
    os.replace(temporary, path)
    return path


def _format_result(result: OptimizeCheckResult) -> str:
    lines = [f"{result.kind} check: {result.status}"]
    lines += [f"- {issue}" for issue in result.issues]
    lines.append(result.summary)
    if result.next_option:
        lines.append(f"next: {result.next_option}")
    return "\n".join(lines)


def _parse_arguments(argv):
    parser = argparse.ArgumentParser(
        prog="optimize_submit_baseline.py",
        description=(
            "Submit the optimize baseline of a workspace: optionally record fields in "
            "baseline/state.json, then check the baseline contract. Exit status 0 when the "
            "baseline is established, 1 when it needs fixes."),
        epilog=(
            "Path fields are written as given and read relative to baseline/ "
            "(for example ../kernel.py, kernel_perf.txt). baseline_established is derived: "
            "true exactly when both statuses are 'passed'."),
    )
    parser.add_argument("-w", "--workspace", default=".", help="operator workspace (default: .)")
    for field in PATH_FIELDS + TEXT_FIELDS + STATUS_FIELDS:
        parser.add_argument("--" + field.replace("_", "-"), dest=field, metavar="VALUE",
                            help=f"set `{field}` in baseline/state.json")
    parser.add_argument("--json", action="store_true", help="print the check result as JSON")
    return parser.parse_args(argv)


def main(argv=None) -> int:
    options = _parse_arguments(argv)
    workspace = Path(options.workspace)
    if not workspace.is_dir():
        print(f"workspace is not a directory: {workspace}", file=sys.stderr)
        return 2
    baseline_dir = workspace / BASELINE_DIR_NAME
    updates = {field: getattr(options, field) for field in PATH_FIELDS + TEXT_FIELDS + STATUS_FIELDS
               if getattr(options, field) is not None}
    if updates:
        try:
            print(f"recorded {_record_state(baseline_dir, updates)}")
        except (ValueError, OSError) as error:
            print(f"cannot record baseline state: {error}", file=sys.stderr)
            return 1
    result = check_baseline(baseline_dir)
    if options.json:
        print(json.dumps(dataclasses.asdict(result), indent=2, ensure_ascii=False))
    else:
        print(_format_result(result))
    return 0 if result.status == "pass" else 1


if __name__ == "__main__":
    sys.exit(main())
