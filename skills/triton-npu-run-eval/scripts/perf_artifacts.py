"""Perf artifacts: reading them and comparing two of them.

A perf file (`perf.txt`, `<stem>_perf.txt`) is UTF-8 text. Blank lines and
lines starting with '#' are ignored; the first other line may be the header
`id kernel_us total_op_us`; every other line is

    <id> <kernel_us> <total_op_us>

separated by whitespace (writers use tabs). A latency cell is a positive
decimal number of microseconds, `-` when that view has no value for the id,
or `ERROR` for a measurement that failed.

Views: "kernel" reads the kernel column, "total-op" the total column, "auto"
the kernel column when every id has a kernel value and the total column
otherwise. A comparison with "all" shows every view both files have.
"""

import math
import os
import sys
import traceback

from regular_files import read_regular_file

HEADER = ("id", "kernel_us", "total_op_us")
VIEWS = ("kernel", "total-op")
METRIC_SOURCES = ("auto", "kernel", "total-op", "all")
NO_VALUE = "-"
FAILED = "ERROR"


class _Entry:
    __slots__ = ("line", "id", "cells", "problem")

    def __init__(self, line, entry_id, cells, problem):
        self.line = line
        self.id = entry_id
        self.cells = cells      # view -> float | NO_VALUE | FAILED | None (unparsable)
        self.problem = problem  # text when the line itself is broken


def _cell(text):
    if text == NO_VALUE:
        return NO_VALUE
    if text.upper() == FAILED:
        return FAILED
    try:
        value = float(text)
    except ValueError:
        return None
    if not math.isfinite(value) or value <= 0:
        return None
    return value


def _read_entries(path):
    """All entries of a perf file; a broken line becomes an entry with a
    problem. Raises ValueError for what no skipping can repair: an unreadable
    file, a duplicate id, no entries at all."""
    path = os.fspath(path)
    try:
        data = read_regular_file(path)
    except FileNotFoundError:
        raise FileNotFoundError(f"Perf file does not exist: {path}") from None
    except OSError as error:
        raise ValueError(f"Cannot read perf file {path}: {error.strerror}") from None
    try:
        text = data.decode("utf-8")
    except UnicodeDecodeError:
        raise ValueError(f"Malformed perf file {path}: not UTF-8 text") from None

    entries = []
    seen = {}
    header_allowed = True
    for number, raw in enumerate(text.splitlines(), start=1):
        stripped = raw.strip()
        if not stripped or stripped.startswith("#"):
            continue
        fields = stripped.split()
        if header_allowed and tuple(field.lower() for field in fields) == HEADER:
            header_allowed = False
            continue
        header_allowed = False
        entry_id = fields[0]
        if entry_id in seen:
            raise ValueError(f"Malformed perf file {path}, line {number}: duplicate id "
                             f"{entry_id!r} (first on line {seen[entry_id]})")
        seen[entry_id] = number
        if len(fields) != 3:
            entries.append(_Entry(number, entry_id, {}, f"expected 3 fields (id kernel_us "
                                  f"total_op_us), found {len(fields)}"))
            continue
        cells = {"kernel": _cell(fields[1]), "total-op": _cell(fields[2])}
        problem = None
        if cells["kernel"] == NO_VALUE and cells["total-op"] == NO_VALUE:
            problem = "no latency in either view"
        entries.append(_Entry(number, entry_id, cells, problem))
    if not entries:
        raise ValueError(f"Malformed perf file {path}: no latency entries")
    return entries


def _describe_cell(entry, view, column):
    cell = entry.cells.get(view)
    if cell == FAILED:
        return f"{column} is ERROR (the measurement failed)"
    if cell == NO_VALUE:
        return f"no {view} value for id {entry.id!r}"
    return f"{column} is not a positive number"


def _column(view):
    return "kernel_us" if view == "kernel" else "total_op_us"


def _has_view(entries, view):
    """Whether every usable entry carries a value (or a failure) for `view`."""
    return all(entry.cells.get(view) != NO_VALUE for entry in entries if entry.problem is None)


def _resolve_view(entries_per_file, metric_source):
    if metric_source in VIEWS:
        return metric_source
    if metric_source == "auto":
        return "kernel" if all(_has_view(entries, "kernel") for entries in entries_per_file) \
            else "total-op"
    raise ValueError(f"Unknown metric source {metric_source!r}; expected one of "
                     + ", ".join(s for s in METRIC_SOURCES if s != "all"))


def _values(path, entries, view, skip_errors):
    """id -> latency for one view, and the entries skipped (skip mode only)."""
    values, skipped = {}, []
    for entry in entries:
        if entry.problem is not None:
            reason = entry.problem
        else:
            cell = entry.cells[view]
            if isinstance(cell, float):
                values[entry.id] = cell
                continue
            reason = _describe_cell(entry, view, _column(view))
        if not skip_errors:
            raise ValueError(f"Malformed perf file {path}, line {entry.line}: {reason}")
        skipped.append((entry.line, entry.id, reason))
    return values, skipped


def parse_perf_file_for_metric_source(path, metric_source="auto"):
    entries = _read_entries(path)
    view = _resolve_view([entries], metric_source)
    return _values(path, entries, view, False)[0]


def parse_perf_file(path):
    return parse_perf_file_for_metric_source(path, "auto")


def _require(path, values, required_ids):
    missing = [str(i) for i in required_ids if str(i) not in values]
    if missing:
        raise ValueError(f"Perf file {path} is missing latency ids: " + ", ".join(missing))
    return values


def parse_required_perf_file_for_metric_source(path, required_ids, metric_source="auto"):
    return _require(path, parse_perf_file_for_metric_source(path, metric_source), required_ids)


def parse_required_perf_file(path, required_ids):
    return parse_required_perf_file_for_metric_source(path, required_ids, "auto")


def validate_perf_file(path):
    """Checks that a file is a well-formed perf artifact (ERROR and `-` cells
    are legitimate content); returns the number of entries."""
    entries = _read_entries(path)
    for entry in entries:
        if entry.problem is not None:
            raise ValueError(f"Malformed perf file {path}, line {entry.line}: {entry.problem}")
        for view in VIEWS:
            if entry.cells[view] is None:
                raise ValueError(f"Malformed perf file {path}, line {entry.line}: "
                                 f"{_column(view)} is not a positive number, '-' or ERROR")
    return len(entries)


def format_perf_text(rows):
    """Perf file text for rows of (id, kernel_us or None, total_op_us or None);
    a failed measurement may be given as the text "ERROR"."""
    def cell(value):
        if value is None:
            return NO_VALUE
        if isinstance(value, str):
            return value
        return f"{value:.3f}"
    lines = ["\t".join(HEADER)]
    lines.extend(f"{entry_id}\t{cell(kernel)}\t{cell(total)}" for entry_id, kernel, total in rows)
    return "\n".join(lines) + "\n"


def _table(rows, headers):
    widths = [max(len(str(row[i])) for row in [headers] + rows) for i in range(len(headers))]
    def render(row):
        first = str(row[0]).ljust(widths[0])
        rest = [str(cell).rjust(width) for cell, width in zip(row[1:], widths[1:])]
        return "  ".join([first] + rest).rstrip()
    return [render(headers)] + [render(row) for row in rows]


def _compare_view(view, baseline, candidate):
    """Report lines for one view; the ids of both maps are the same."""
    rows, speedups, improvements = [], [], []
    for entry_id in baseline:
        base, cand = baseline[entry_id], candidate[entry_id]
        speedup = base / cand
        improvement = (base - cand) / base
        speedups.append(speedup)
        improvements.append(improvement)
        rows.append([entry_id, f"{base:.3f}", f"{cand:.3f}", f"{speedup:.3f}x",
                     f"{improvement * 100:.2f}%"])
    lines = _table(rows, ["id", "baseline_us", "candidate_us", "speedup", "improvement"])
    geomean = math.exp(sum(math.log(s) for s in speedups) / len(speedups))
    mean_improvement = sum(improvements) / len(improvements)
    lines.append(f"Geomean speedup ({view}): {geomean:.3f}x; mean improvement "
                 f"{mean_improvement * 100:.2f}% over {len(speedups)} ids")
    return lines


def _id_mismatch(baseline_entries, candidate_entries):
    base_ids = [e.id for e in baseline_entries]
    base_id_set = set(base_ids)  # built once: a set per entry made this quadratic
    cand_ids = {e.id for e in candidate_entries}
    missing = [i for i in base_ids if i not in cand_ids]
    extra = [e.id for e in candidate_entries if e.id not in base_id_set]
    if not missing and not extra:
        return None
    parts = []
    if missing:
        parts.append("missing from the candidate: " + ", ".join(missing))
    if extra:
        parts.append("only in the candidate: " + ", ".join(extra))
    return "Perf files do not list the same latency ids (" + "; ".join(parts) + ")"


def _comparable(view, baseline_path, baseline_entries, candidate_path, candidate_entries,
                skip_errors):
    base, base_skipped = _values(baseline_path, baseline_entries, view, skip_errors)
    cand, cand_skipped = _values(candidate_path, candidate_entries, view, skip_errors)
    skipped = [("baseline",) + item for item in base_skipped] + \
              [("candidate",) + item for item in cand_skipped]
    common = [i for i in base if i in cand]
    return ({i: base[i] for i in common}, {i: cand[i] for i in common}, skipped)


def compare_perf_files(baseline_perf, candidate_perf, skip_latency_errors=False,
                       metric_source="auto"):
    """Prints the comparison report; 0 when it could be made, 1 (with the
    reason on stderr) when a file is unreadable or malformed, the ids differ
    or nothing is left to compare."""
    try:
        lines = _comparison_report(os.fspath(baseline_perf), os.fspath(candidate_perf),
                                   bool(skip_latency_errors), metric_source)
    except (OSError, ValueError) as error:
        if _debug_enabled():
            traceback.print_exc()
        sys.stdout.flush()
        print(f"compare-perf: {error}", file=sys.stderr)
        sys.stderr.flush()
        return 1
    print("\n".join(lines))
    sys.stdout.flush()
    return 0


def _comparison_report(baseline_path, candidate_path, skip_errors, metric_source):
    if metric_source not in METRIC_SOURCES:
        raise ValueError(f"Unknown metric source {metric_source!r}; expected one of "
                         + ", ".join(METRIC_SOURCES))
    baseline_entries = _read_entries(baseline_path)
    candidate_entries = _read_entries(candidate_path)
    if not skip_errors:
        for path, entries in ((baseline_path, baseline_entries),
                              (candidate_path, candidate_entries)):
            for entry in entries:
                if entry.problem is not None:
                    raise ValueError(f"Malformed perf file {path}, line {entry.line}: "
                                     f"{entry.problem}")
    mismatch = _id_mismatch(baseline_entries, candidate_entries)
    if mismatch:
        raise ValueError(mismatch)

    lines = [f"Baseline:  {baseline_path}", f"Candidate: {candidate_path}"]
    if metric_source == "all":
        views = [v for v in VIEWS if _has_view(baseline_entries, v)
                 and _has_view(candidate_entries, v)]
        if not views:
            raise ValueError("Perf files share no view with a value for every id")
        for view in VIEWS:
            if view not in views:
                lines.extend(["", f"Metric source: {view} (not available in both files)"])
    else:
        views = [_resolve_view([baseline_entries, candidate_entries], metric_source)]

    compared = 0
    for view in views:
        base, cand, skipped = _comparable(view, baseline_path, baseline_entries,
                                          candidate_path, candidate_entries, skip_errors)
        chosen = f"{view}, chosen by auto" if metric_source == "auto" else view
        lines.extend(["", f"Metric source: {chosen}"])
        if base:
            lines.extend(_compare_view(view, base, cand))
            compared += 1
        else:
            lines.append("No latency id has a valid value in both files.")
        if skipped:
            noun = "entry" if len(skipped) == 1 else "entries"
            lines.append(f"Skipped {len(skipped)} {noun} that could not be compared:")
            lines.extend(f"  {role} line {line} ({entry_id}): {reason}"
                         for role, line, entry_id, reason in skipped)
    if not compared:
        raise ValueError("No latency id has a valid value in both perf files")
    return lines


def _debug_enabled():
    return os.environ.get("OPFORGE_DEBUG", "").strip().lower() in ("1", "true", "yes", "on")
