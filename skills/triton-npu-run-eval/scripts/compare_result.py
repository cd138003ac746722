"""Archived results and their comparison.

An archived result (`<operator stem>_result.pt` beside the operator, despite
the name a JSON text) is
    {"format": "opforge-result", "version": 1,
     "cases": {"<case id>": [number, ...], ...}}
Two results agree when they hold the same case ids, each case has the same
number of values and every pair of values satisfies
|new - reference| <= ATOL + RTOL * |reference| (NaN agrees with NaN only).

Run as a program (`compare_result.py REFERENCE NEW`) it compares two files and
exits with the comparison's code; remote comparisons run it that way.
"""

import json
import math
import os
import sys
import traceback

from regular_files import read_regular_file

RESULT_FORMAT = "opforge-result"
RESULT_VERSION = 1
RTOL = 1e-5
ATOL = 1e-8
MAX_REPORTED_MISMATCHES = 10

# Exit codes of compare_result_files. A file that cannot be read is a failure
# of the run like a difference, not a usage error: 2 stays with the command line.
AGREE, DIFFER, UNREADABLE = 0, 1, 1
USAGE = 2


def _is_number(value):
    return isinstance(value, (int, float)) and not isinstance(value, bool)


def _special_number(name):
    # JSON has no NaN; Python's spelling of it is accepted so that a harness
    # whose operator produced NaN still records what it saw.
    return {"NaN": math.nan, "Infinity": math.inf, "-Infinity": -math.inf}[name]


def parse_result_text(text, source):
    """The cases of a result given as text; ValueError naming `source`."""
    try:
        document = json.loads(text, parse_constant=_special_number)
    except json.JSONDecodeError as error:
        raise ValueError(f"Malformed result file {source}: not valid JSON "
                         f"(line {error.lineno}, column {error.colno}: {error.msg})") from None
    if not isinstance(document, dict):
        raise ValueError(f"Malformed result file {source}: expected a JSON object")
    if document.get("format") != RESULT_FORMAT:
        raise ValueError(f"Malformed result file {source}: \"format\" must be "
                         f"\"{RESULT_FORMAT}\"")
    if document.get("version") != RESULT_VERSION:
        raise ValueError(f"Malformed result file {source}: unsupported \"version\" "
                         f"{document.get('version')!r} (expected {RESULT_VERSION})")
    cases = document.get("cases")
    if not isinstance(cases, dict) or not cases:
        raise ValueError(f"Malformed result file {source}: \"cases\" must be a non-empty "
                         f"object of case id to a list of numbers")
    for case_id, values in cases.items():
        if not isinstance(values, list) or not all(_is_number(v) for v in values):
            raise ValueError(f"Malformed result file {source}: case {case_id!r} must be a "
                             f"list of numbers")
    return {case_id: [float(v) for v in values] for case_id, values in cases.items()}


def load_result_file(path):
    path = os.fspath(path)
    try:
        data = read_regular_file(path)
    except FileNotFoundError:
        raise FileNotFoundError(f"Result file does not exist: {path}") from None
    except OSError as error:
        raise ValueError(f"Cannot read result file {path}: {error.strerror}") from None
    try:
        text = data.decode("utf-8")
    except UnicodeDecodeError:
        raise ValueError(f"Malformed result file {path}: not UTF-8 text") from None
    return parse_result_text(text, path)


def build_result_text(cases):
    """The text a harness (or a test) writes for the given cases."""
    return json.dumps({"format": RESULT_FORMAT, "version": RESULT_VERSION,
                       "cases": {str(k): list(v) for k, v in cases.items()}}) + "\n"


def _agree(reference, new):
    if math.isnan(reference) or math.isnan(new):
        return math.isnan(reference) and math.isnan(new)
    if math.isinf(reference) or math.isinf(new):
        return reference == new
    return abs(new - reference) <= ATOL + RTOL * abs(reference)


def _differences(reference, new):
    problems = []
    missing = [case for case in reference if case not in new]
    extra = [case for case in new if case not in reference]
    if missing:
        problems.append("cases missing from the new result: " + ", ".join(missing))
    if extra:
        problems.append("cases only in the new result: " + ", ".join(extra))
    mismatches = []
    mismatch_count = 0
    for case_id, ref_values in reference.items():
        if case_id not in new:
            continue
        new_values = new[case_id]
        if len(ref_values) != len(new_values):
            problems.append(f"case {case_id}: {len(ref_values)} reference values, "
                            f"{len(new_values)} new values")
            continue
        for index, (ref_value, new_value) in enumerate(zip(ref_values, new_values)):
            if _agree(ref_value, new_value):
                continue
            mismatch_count += 1
            if len(mismatches) < MAX_REPORTED_MISMATCHES:
                difference = abs(new_value - ref_value)
                mismatches.append(f"  case {case_id} [{index}]: reference {ref_value!r}, "
                                  f"new {new_value!r}, |difference| {difference:.6g}")
    if mismatch_count:
        problems.append(f"{mismatch_count} values outside rtol={RTOL:g}, atol={ATOL:g}:")
        problems.extend(mismatches)
        if mismatch_count > len(mismatches):
            problems.append(f"  ... and {mismatch_count - len(mismatches)} more")
    return problems


def compare_result_files(reference_result, new_result):
    """0 when the two results agree, 1 when they differ (what differs goes to
    stdout) or when a file cannot be read or is malformed (message on stderr)."""
    try:
        reference = load_result_file(reference_result)
        new = load_result_file(new_result)
    except (OSError, ValueError) as error:
        if _debug_enabled():
            traceback.print_exc()
        print(f"compare-result: {error}", file=sys.stderr)
        sys.stderr.flush()
        return UNREADABLE
    problems = _differences(reference, new)
    value_count = sum(len(values) for values in reference.values())
    if not problems:
        print(f"Results match: {len(reference)} cases, {value_count} values within "
              f"rtol={RTOL:g}, atol={ATOL:g}.")
        sys.stdout.flush()
        return AGREE
    print(f"Results differ: {reference_result} vs {new_result}")
    for line in problems:
        print(line if line.startswith("  ") else "- " + line)
    sys.stdout.flush()
    return DIFFER


def compare_remote_result_files(reference_result, new_result, remote, remote_workdir=None,
                                verbose=False, stream=None):
    """The same comparison, done on the remote host by this very script."""
    import remote_ops
    return remote_ops.compare_results_remotely(reference_result, new_result, remote,
                                               remote_workdir, verbose, stream)


def _debug_enabled():
    return os.environ.get("OPFORGE_DEBUG", "").strip().lower() in ("1", "true", "yes", "on")


def main(argv):
    if len(argv) != 2:
        print("usage: compare_result.py REFERENCE_RESULT NEW_RESULT", file=sys.stderr)
        return USAGE
    return compare_result_files(argv[0], argv[1])


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
