#!/usr/bin/env python3
"""Check, and optionally record, one optimize round of an operator workspace.

A round `opt-round-N/` passes when `round-state.json` holds every required
field of `references/contract.json` with usable values, the operator snapshot,
perf file, `attempts.md` and `summary.md` exist, correctness and benchmark
passed, and the perf file is readable by the run-eval skill's perf parser with
the latency ids of the baseline. opforge calls the functions below to check the
rounds of a batch, count completed rounds, read round states, find round files
and clean PT files; agents run this file from the command line to submit a
round (see `--help`).
"""

from __future__ import annotations

import argparse
import dataclasses
import json
import math
import os
import re
import sys
from pathlib import Path
from typing import Optional

_SKILL_DIR = Path(os.path.abspath(__file__)).parent.parent
CONTRACT_PATH = _SKILL_DIR / "references" / "contract.json"

ROUND_STATE_FILE_NAME = "round-state.json"
ROUND_DIR_PATTERN = re.compile(r"opt-round-(\d+)")
METRIC_SOURCES = ("kernel", "total-op", "mixed")
OPTIMIZE_TARGETS = ("kernel", "operator")
PASSED = "passed"
NARRATIVE_FILES = ("attempts.md", "summary.md")
PT_CLEANUP_VARIABLE = "OPFORGE_OPTIMIZE_DELETE_PT_FILES"
WINDOW_VARIABLE = "OPFORGE_OPTIMIZE_LOCAL_OPTIMUM_WINDOW"
MAX_GAIN_VARIABLE = "OPFORGE_OPTIMIZE_LOCAL_OPTIMUM_MAX_GEOMEAN_GAIN"
DEFAULT_WINDOW = 3
DEFAULT_MAX_GAIN = 0.02

_contract: Optional[tuple] = None


@dataclasses.dataclass
class OptimizeCheckResult:
    kind: str
    status: str
    issues: list
    summary: str
    next_option: Optional[str] = None


@dataclasses.dataclass
class RoundState:
    round: int
    operator_file: str
    perf_file: str
    effective_metric_source: str
    correctness_status: str
    benchmark_status: str
    hypothesis: str
    optional: dict
    state_path: str


@dataclasses.dataclass
class RoundArtifactsInspection:
    round_dir: str
    round_number: Optional[int]
    state_path: str
    state_exists: bool
    state_error: Optional[str]
    operator_path: Optional[str]
    perf_path: Optional[str]
    narrative_files: list
    pt_files: list


def round_state_contract() -> tuple:
    """(required field names, optional field name -> description)."""
    global _contract
    if _contract is None:
        try:
            data = json.loads(CONTRACT_PATH.read_text(encoding="utf-8"))
        except (OSError, ValueError) as error:
            raise RuntimeError(f"Unable to read round contract {CONTRACT_PATH}: {error}") from error
        required = data.get("round_state_required_fields") if isinstance(data, dict) else None
        optional = data.get("round_state_optional_fields") if isinstance(data, dict) else None
        if not isinstance(required, list) or not all(isinstance(name, str) for name in required):
            raise RuntimeError(f"Round contract {CONTRACT_PATH} has no round_state_required_fields list")
        if not isinstance(optional, dict):
            raise RuntimeError(f"Round contract {CONTRACT_PATH} has no round_state_optional_fields object")
        _contract = (required, optional)
    return _contract


def _find_run_eval_scripts():
    """Makes the run-eval skill's scripts, found beside this skill, importable."""
    candidates = [_SKILL_DIR.parent, Path(os.path.realpath(__file__)).parent.parent.parent]
    for skills_dir in candidates:
        scripts = skills_dir / "triton-npu-run-eval" / "scripts"
        if (scripts / "perf_artifacts.py").is_file():
            if str(scripts) not in sys.path:
                sys.path.append(str(scripts))
            break


def _perf_parser():
    """The run-eval skill's perf parser module."""
    _find_run_eval_scripts()
    import perf_artifacts  # noqa: E402  (path set just above)

    return perf_artifacts


def _read_regular_file(path) -> bytes:
    """The run-eval skill's reader that never opens a FIFO or device."""
    _find_run_eval_scripts()
    from regular_files import read_regular_file  # noqa: E402  (path set just above)

    return read_regular_file(path)


def round_number(round_dir) -> Optional[int]:
    """N of a directory named exactly opt-round-N, else None."""
    match = ROUND_DIR_PATTERN.fullmatch(Path(round_dir).name)
    return int(match.group(1)) if match else None


def _round_directories(workspace: Path) -> list:
    """The opt-round-N directories of a workspace in numeric order."""
    if not workspace.is_dir():
        return []
    rounds = []
    for entry in workspace.iterdir():
        number = round_number(entry)
        if number is not None and entry.is_dir():
            rounds.append((number, entry.name, entry))
    return [entry for _, _, entry in sorted(rounds)]


def _read_state(round_dir) -> dict:
    # os.path rather than pathlib: status reads thousands of these per run.
    path = os.path.join(round_dir, ROUND_STATE_FILE_NAME)
    try:
        raw = _read_regular_file(path)
    except (FileNotFoundError, NotADirectoryError, IsADirectoryError):
        raise ValueError(f"{path} does not exist") from None
    except OSError as error:
        raise ValueError(f"{path} cannot be read: {error}") from error
    try:
        data = json.loads(raw.decode("utf-8"))
    except UnicodeDecodeError as error:
        raise ValueError(f"{path} is not UTF-8 text: {error}") from error
    except ValueError as error:
        raise ValueError(f"{path} is not valid JSON: {error}") from error
    if not isinstance(data, dict):
        raise ValueError(f"{path} must hold a JSON object")
    return data


def _state_shape_issues(state: dict) -> list:
    required, _ = round_state_contract()
    issues = [f"round-state.json is missing required field `{field}`"
              for field in required if field not in state]
    if "round" in state and (isinstance(state["round"], bool) or not isinstance(state["round"], int)):
        issues.append("`round` in round-state.json must be an integer")
    for field in ("operator_file", "perf_file", "correctness_status", "benchmark_status", "hypothesis"):
        if field in state and (not isinstance(state[field], str) or not state[field].strip()):
            issues.append(f"`{field}` in round-state.json must be a non-empty text")
    source = state.get("effective_metric_source")
    if "effective_metric_source" in state and source not in METRIC_SOURCES:
        issues.append("`effective_metric_source` must be one of `kernel`, `total-op`, `mixed`, "
                      f"got {json.dumps(source)}")
    return issues


def _resolve_in_round(round_dir: Path, value: str) -> Path:
    path = Path(value)
    return path if path.is_absolute() else round_dir / path


def load_round_state(round_dir) -> RoundState:
    """The round state record; ValueError when round-state.json is missing or unusable."""
    round_dir = os.fspath(round_dir)
    state = _read_state(round_dir)
    problems = _state_shape_issues(state)
    if problems:
        raise ValueError(f"invalid {os.path.join(round_dir, ROUND_STATE_FILE_NAME)}: " + "; ".join(problems))
    _, optional_fields = round_state_contract()
    return RoundState(
        round=state["round"],
        operator_file=state["operator_file"],
        perf_file=state["perf_file"],
        effective_metric_source=state["effective_metric_source"],
        correctness_status=state["correctness_status"],
        benchmark_status=state["benchmark_status"],
        hypothesis=state["hypothesis"],
        optional={name: state[name] for name in optional_fields if name in state},
        state_path=os.path.join(round_dir, ROUND_STATE_FILE_NAME),
    )


def _state_or_none(round_dir) -> Optional[dict]:
    try:
        return _read_state(round_dir)
    except ValueError:
        return None


def _single(paths: list):
    return paths[0] if len(paths) == 1 else None


def _named_file(round_dir: str, state: Optional[dict], field: str) -> Optional[str]:
    named = state.get(field) if state else None
    if isinstance(named, str) and named.strip():
        path = named if os.path.isabs(named) else os.path.join(round_dir, named)
        if os.path.isfile(path):
            return path
    return None


def _files_matching(round_dir: str, prefix: str, suffix: str) -> list:
    try:
        names = sorted(os.listdir(round_dir))
    except OSError:
        return []
    return [os.path.join(round_dir, name) for name in names
            if name.startswith(prefix) and name.endswith(suffix) and len(name) >= len(prefix) + len(suffix)
            and os.path.isfile(os.path.join(round_dir, name))]


def resolve_round_perf_file(round_dir) -> Optional[str]:
    """The round's perf file: the one its state names, else the only opt_*_perf.txt,
    else the only *_perf.txt; None when there is none."""
    round_dir = os.fspath(round_dir)
    named = _named_file(round_dir, _state_or_none(round_dir), "perf_file")
    if named:
        return named
    return _single(_files_matching(round_dir, "opt_", "_perf.txt")) or \
        _single(_files_matching(round_dir, "", "_perf.txt"))


def resolve_round_operator_file(round_dir) -> Optional[str]:
    """The round's operator snapshot: the one its state names, else the only
    opt_*.py; None when there is none."""
    round_dir = os.fspath(round_dir)
    named = _named_file(round_dir, _state_or_none(round_dir), "operator_file")
    return named or _single(_files_matching(round_dir, "opt_", ".py"))


def inspect_round_artifacts(round_dir) -> RoundArtifactsInspection:
    round_dir = Path(round_dir)
    state_path = round_dir / ROUND_STATE_FILE_NAME
    state_error = None
    try:
        _read_state(round_dir)
    except ValueError as error:
        state_error = str(error)
    names = sorted(entry.name for entry in round_dir.iterdir()) if round_dir.is_dir() else []
    return RoundArtifactsInspection(
        round_dir=str(round_dir),
        round_number=round_number(round_dir),
        state_path=str(state_path),
        state_exists=state_path.is_file(),
        state_error=state_error,
        operator_path=resolve_round_operator_file(round_dir),
        perf_path=resolve_round_perf_file(round_dir),
        narrative_files=[name for name in NARRATIVE_FILES if name in names],
        pt_files=[name for name in names if name.endswith(".pt")],
    )


def _parser_source(metric_source: str) -> str:
    return metric_source if metric_source in ("kernel", "total-op") else "auto"


def _baseline_perf_file(workspace: Path) -> Optional[Path]:
    """The baseline perf file: the one baseline/state.json names, else the only
    baseline/*_perf.txt."""
    baseline = workspace / "baseline"
    try:
        state = json.loads(_read_regular_file(baseline / "state.json").decode("utf-8"))
    except (OSError, ValueError):
        state = None
    named = state.get("perf_artifact") if isinstance(state, dict) else None
    if isinstance(named, str) and named.strip():
        path = Path(named) if Path(named).is_absolute() else baseline / named
        if path.is_file():
            return path
    if not baseline.is_dir():
        return None
    return _single(sorted(p for p in baseline.glob("*_perf.txt") if p.is_file()))


class _BaselineValues:
    """Baseline latencies per parser source, read once per check."""

    def __init__(self, workspace: Path):
        self.path = _baseline_perf_file(workspace)
        self._cache = {}

    def get(self, source: str) -> dict:
        if source not in self._cache:
            if self.path is None:
                self._cache[source] = ValueError(
                    "baseline perf artifact not found; submit the baseline first")
            else:
                try:
                    self._cache[source] = _perf_parser().parse_perf_file_for_metric_source(
                        str(self.path), source)
                except (ValueError, OSError, ImportError) as error:
                    self._cache[source] = ValueError(f"baseline perf artifact is not readable: {error}")
        value = self._cache[source]
        if isinstance(value, Exception):
            raise value
        return value


def _round_issues(round_dir: Path, current_round, final_round, optimize_target, baseline: _BaselineValues):
    """(issues, round state or None, round latencies or None)."""
    number = round_number(round_dir)
    if not round_dir.is_dir():
        return ["missing round directory"], None, None
    if number is None:
        return [f"round directory name must be opt-round-N: {round_dir.name}"], None, None
    issues = []
    if current_round is not None and number != int(current_round):
        issues.append(f"round directory is opt-round-{number} but the current round is {current_round}")
    if final_round is not None and number > int(final_round):
        issues.append(f"round {number} is beyond the final round {final_round} of this batch")
    try:
        state = _read_state(round_dir)
    except ValueError as error:
        return issues + [f"round state is unusable: {error}"], None, None
    issues += _state_shape_issues(state)
    if isinstance(state.get("round"), int) and not isinstance(state.get("round"), bool) \
            and state["round"] != number:
        issues.append(f"`round` is {state['round']} but the directory is opt-round-{number}")
    for field in ("operator_file", "perf_file"):
        value = state.get(field)
        if isinstance(value, str) and value.strip() and not _resolve_in_round(round_dir, value).is_file():
            issues.append(f"`{field}` names a file that does not exist: {value}")
    for name in NARRATIVE_FILES:
        if not (round_dir / name).is_file():
            issues.append(f"missing {name}")
    for field in ("correctness_status", "benchmark_status"):
        value = state.get(field)
        if isinstance(value, str) and value.strip() and value != PASSED:
            issues.append(f"`{field}` is `{value}`, expected `{PASSED}`")
    source = state.get("effective_metric_source")
    if optimize_target == "operator" and source in METRIC_SOURCES and source != "total-op":
        issues.append("the operator optimize target requires `effective_metric_source` `total-op`, "
                      f"got `{source}`")

    latencies = None
    perf_value = state.get("perf_file")
    if isinstance(perf_value, str) and perf_value.strip():
        perf_path = _resolve_in_round(round_dir, perf_value)
        if perf_path.is_file():
            parser_source = _parser_source(source if isinstance(source, str) else "")
            try:
                required = baseline.get(parser_source)
            except ValueError as error:
                issues.append(str(error))
            else:
                try:
                    latencies = _perf_parser().parse_required_perf_file_for_metric_source(
                        str(perf_path), list(required), parser_source)
                except (ValueError, OSError, ImportError) as error:
                    issues.append(f"perf file is not readable by the run-eval parser: {error}")
                else:
                    if set(latencies) != set(required):
                        issues.append("perf file latency ids do not match the baseline perf artifact")
                        latencies = None
    return issues, state, latencies


def _geomean_speedup(baseline: dict, latencies: dict) -> Optional[float]:
    logs = [math.log(baseline[key] / latencies[key]) for key in sorted(latencies)
            if key in baseline and baseline[key] > 0 and latencies[key] > 0]
    return math.exp(sum(logs) / len(logs)) if logs else None


def _env_number(name: str, default, convert):
    text = os.environ.get(name, "").strip()
    try:
        return convert(text) if text else default
    except ValueError:
        return default


def _local_optimum_advice(workspace: Path, up_to: int, baseline: _BaselineValues) -> Optional[str]:
    """Advisory only: recent comparable rounds that barely moved the geomean speedup."""
    window = _env_number(WINDOW_VARIABLE, DEFAULT_WINDOW, int)
    max_gain = _env_number(MAX_GAIN_VARIABLE, DEFAULT_MAX_GAIN, float)
    if window < 2:
        return None
    speedups = []
    for round_dir in _round_directories(workspace):
        number = round_number(round_dir)
        if number > up_to:
            break
        state = _state_or_none(round_dir)
        perf = resolve_round_perf_file(round_dir)
        if state is None or perf is None:
            continue
        source = _parser_source(str(state.get("effective_metric_source", "")))
        try:
            base = baseline.get(source)
            values = _perf_parser().parse_required_perf_file_for_metric_source(perf, list(base), source)
        except (ValueError, OSError, ImportError):
            continue
        speedup = _geomean_speedup(base, values)
        if speedup is not None:
            speedups.append((number, speedup))
    recent = speedups[-window:]
    if len(recent) < window:
        return None
    gains = [later[1] - earlier[1] for earlier, later in zip(recent, recent[1:])]
    if max(gains) > max_gain:
        return None
    names = ", ".join(f"opt-round-{number}" for number, _ in recent)
    return (f"local optimum warning: geomean speedup stayed flat over {names} "
            f"(largest adjacent gain {max(gains):+.4f} <= {max_gain}); "
            "switch to a structurally different optimization direction")


def check_round(round_dir, current_round=None, final_round=None, optimize_target=None) -> OptimizeCheckResult:
    """The round contract check of one `opt-round-N/` directory."""
    round_dir = Path(round_dir)
    if optimize_target is not None and optimize_target not in OPTIMIZE_TARGETS:
        raise ValueError(f"unknown optimize target: {optimize_target}")
    baseline = _BaselineValues(round_dir.parent)
    issues, state, latencies = _round_issues(round_dir, current_round, final_round, optimize_target, baseline)
    if issues:
        return OptimizeCheckResult(
            kind="round", status="fail", issues=issues,
            summary="round check requires fixes: " + "; ".join(issues),
            next_option=f"fix the listed issues in {round_dir.name}/ and submit the round again",
        )
    number = round_number(round_dir)
    parser_source = _parser_source(state["effective_metric_source"])
    speedup = _geomean_speedup(baseline.get(parser_source), latencies)
    summary = f"round check passed: {round_dir.name}"
    if speedup is not None:
        summary += f", geomean speedup {speedup:.2f}x vs baseline ({state['effective_metric_source']})"
    notes = []
    if optimize_target == "kernel" and state["effective_metric_source"] != "kernel":
        notes.append(f"metric source is `{state['effective_metric_source']}` under the kernel target; "
                     "call out the fallback as a warning")
    advice = _local_optimum_advice(round_dir.parent, number, baseline)
    if advice:
        notes.append(advice)
    if notes:
        summary += "; " + "; ".join(notes)
    if advice:
        next_option = "change direction: " + advice
    elif final_round is not None and number < int(final_round):
        next_option = f"start opt-round-{number + 1}"
    else:
        next_option = None
    return OptimizeCheckResult(kind="round", status="pass", issues=[], summary=summary, next_option=next_option)


def iter_completed_round_directories(workspace) -> list:
    """Round directories, in numeric order, that pass the round contract on their own."""
    workspace = Path(workspace)
    baseline = _BaselineValues(workspace)
    completed = []
    for round_dir in _round_directories(workspace):
        number = round_number(round_dir)
        if not _round_issues(round_dir, number, number, None, baseline)[0]:
            completed.append(str(round_dir))
    return completed


def _is_linked_checkpoint_dir(directory: Path) -> bool:
    """A baseline/ or opt-round-* that is a link holds checkpoints that live
    elsewhere; cleaning through it would delete the user's files there."""
    name = directory.name
    return directory.is_symlink() and (name == "baseline" or name.startswith("opt-round-"))


def cleanup_dir_pt_files(directory) -> list:
    """Removes the *.pt files directly in `directory`; returns their names.
    A link is removed itself, never what it points at, and a linked baseline/
    or round directory is left alone."""
    directory = Path(directory)
    if _is_linked_checkpoint_dir(directory) or not directory.is_dir():
        return []
    removed = []
    for entry in sorted(directory.iterdir(), key=lambda p: p.name):
        if entry.name.endswith(".pt") and (entry.is_symlink() or entry.is_file()):
            entry.unlink()
            removed.append(entry.name)
    return removed


def ordinary_optimize_pt_cleanup_enabled() -> bool:
    value = os.environ.get(PT_CLEANUP_VARIABLE, "").strip().lower()
    return value in ("1", "true", "yes", "on")


def _record_state(round_dir: Path, number: int, updates: dict) -> Path:
    path = round_dir / ROUND_STATE_FILE_NAME
    state = _read_state(round_dir) if path.is_file() else {}
    state["round"] = number
    state.update(updates)
    required, optional = round_state_contract()
    ordered = {field: state[field] for field in list(required) + list(optional) if field in state}
    ordered.update({k: v for k, v in state.items() if k not in ordered})
    round_dir.mkdir(parents=True, exist_ok=True)
    temporary = path.with_name(f".{path.name}.{os.getpid()}.tmp")
    temporary.write_text(json.dumps(ordered, indent=2, ensure_ascii=False) + "\n", encoding="utf-8")
    os.replace(temporary, path)
    return path


_RECORDABLE = ("operator_file", "perf_file", "effective_metric_source", "correctness_status",
               "benchmark_status", "hypothesis", "pattern", "notes")


def _parse_arguments(argv):
    parser = argparse.ArgumentParser(
        prog="optimize_submit_round.py",
        description=(
            "Submit one optimize round: optionally record fields in opt-round-N/round-state.json, "
            "then check the round contract. Exit status 0 when the round passes, 1 when it "
            "needs fixes."),
        epilog=("File fields are read relative to opt-round-N/ (for example opt_kernel.py, "
                "opt_kernel_perf.txt). --list prints the completed round directories instead."),
    )
    parser.add_argument("-w", "--workspace", default=".", help="operator workspace (default: .)")
    parser.add_argument("-r", "--round", type=int, help="round number N of opt-round-N")
    parser.add_argument("--final-round", type=int, help="last round of the current batch (default: N)")
    parser.add_argument("--optimize-target", choices=OPTIMIZE_TARGETS, help="optimize target of the session")
    for field in _RECORDABLE:
        parser.add_argument("--" + field.replace("_", "-"), dest=field, metavar="VALUE",
                            help=f"set `{field}` in round-state.json")
    parser.add_argument("--geomean-speedup", type=float, help="set `geomean_speedup` in round-state.json")
    parser.add_argument("--avg-improvement", type=float, help="set `avg_improvement` in round-state.json")
    parser.add_argument("--warning", action="append", dest="warnings", metavar="TEXT",
                        help="add a text to `warnings` (repeatable)")
    parser.add_argument("--json", action="store_true", help="print the check result as JSON")
    parser.add_argument("--list", action="store_true", help="list completed round directories and exit")
    options = parser.parse_args(argv)
    if options.round is None and not options.list:
        parser.error("--round is required unless --list is given")
    return options


def main(argv=None) -> int:
    options = _parse_arguments(argv)
    workspace = Path(options.workspace)
    if not workspace.is_dir():
        print(f"workspace is not a directory: {workspace}", file=sys.stderr)
        return 2
    if options.list:
        for path in iter_completed_round_directories(workspace):
            print(path)
        return 0
    round_dir = workspace / f"opt-round-{options.round}"
    updates = {field: getattr(options, field) for field in _RECORDABLE if getattr(options, field) is not None}
    for field in ("geomean_speedup", "avg_improvement", "warnings"):
        if getattr(options, field) is not None:
            updates[field] = getattr(options, field)
    if updates:
        try:
            print(f"recorded {_record_state(round_dir, options.round, updates)}")
        except (ValueError, OSError) as error:
            print(f"cannot record round state: {error}", file=sys.stderr)
            return 1
    final_round = options.final_round if options.final_round is not None else options.round
    result = check_round(round_dir, options.round, final_round, options.optimize_target)
    if options.json:
        print(json.dumps(dataclasses.asdict(result), indent=2, ensure_ascii=False))
    else:
        lines = [f"round check: {result.status}"] + [f"- {issue}" for issue in result.issues]
        lines.append(result.summary)
        if result.next_option:
            lines.append(f"next: {result.next_option}")
        print("\n".join(lines))
    return 0 if result.status == "pass" else 1


if __name__ == "__main__":
    sys.exit(main())
