"""Runs a test harness against an operator, here or on a remote host.

The harness is started as `<python> <test file> <operator file>` with
OPFORGE_OPERATOR_FILE, OPFORGE_TEST_MODE and OPFORGE_RESULT_FILE set. A
harness that wants to leave a result (differential tests do) writes it to
OPFORGE_RESULT_FILE; the runner validates it and only then installs it as
`<operator stem>_result.pt` beside the operator.

run_local_test -> [payload, archived result or None]
run_remote_test -> [payload, archived result or None, remote work directory]
"""

import os
import sys
import tempfile

import compare_result
import harness_files
import harness_process
import remote_ops

TEST_TIMEOUT = ("OPFORGE_TEST_TIMEOUT_SECONDS", 900)
RESULT_NAME = "result.json"


def parse_test_metadata(test_file):
    return harness_files.parse_harness_metadata(test_file)


def _check_mode(test_mode):
    if test_mode not in harness_files.TEST_MODES:
        raise ValueError(f"Unsupported test mode {test_mode!r}; expected standalone or "
                         f"differential")


def _archive(payload, produced, operator_file):
    """Installs a produced result after checking it; a malformed one fails
    the run instead of being reported as an archive."""
    if produced is None or not os.path.exists(produced):
        return None
    try:
        compare_result.load_result_file(produced)
    except ValueError as error:
        harness_process.add_failure(
            payload, f"The test wrote a result that cannot be used, so nothing was archived: "
                     f"{str(error).replace(produced, 'OPFORGE_RESULT_FILE')}")
        return None
    return harness_files.install_artifact(produced, harness_files.archived_result_path(operator_file))


def run_local_test(test_file, operator_file, test_mode, verbose=False):
    test_file = harness_files.require_file(test_file, "Test file")
    operator_file = harness_files.require_file(operator_file, "Operator file")
    _check_mode(test_mode)
    limit = harness_process.timeout_seconds(*TEST_TIMEOUT)
    if harness_process.debug_enabled():
        harness_process.print_device_diagnostics()
    with tempfile.TemporaryDirectory(prefix="opforge-test-") as scratch:
        produced = os.path.join(scratch, RESULT_NAME)
        env = harness_process.harness_environment({
            "OPFORGE_OPERATOR_FILE": operator_file,
            "OPFORGE_TEST_MODE": test_mode,
            "OPFORGE_RESULT_FILE": produced,
        })
        argv = [harness_process.harness_python(), test_file, operator_file]
        if verbose:
            harness_process.progress(sys.stderr, "running " + " ".join(argv))
        payload = harness_process.run_process(
            argv, env=env, cwd=os.path.dirname(test_file), timeout=limit,
            timeout_variable=TEST_TIMEOUT[0], label="Test harness")
        archived = _archive(payload, produced, operator_file)
    return [payload, archived]


def run_remote_test(test_file, operator_file, test_mode, remote, remote_workdir=None,
                    keep_remote_workdir=False, verbose=False, stream=None):
    """The harness output is shown on `stream` as it arrives and is also
    returned in the payload."""
    test_file = harness_files.require_file(test_file, "Test file")
    operator_file = harness_files.require_file(operator_file, "Operator file")
    _check_mode(test_mode)
    limit, variable = remote_ops.harness_limit(*TEST_TIMEOUT)
    with remote_ops.RemoteSession(remote, remote_workdir, keep_remote_workdir, verbose,
                                  stream) as session:
        if harness_process.debug_enabled():
            session.device_diagnostics(stream)
        env = {"OPFORGE_OPERATOR_FILE": "{operator}", "OPFORGE_TEST_MODE": test_mode,
               "OPFORGE_RESULT_FILE": "{artifacts}/" + RESULT_NAME}
        payload, fetched = remote_ops.run_harness_remotely(
            session, test_file, operator_file, env, timeout=limit, timeout_variable=variable,
            label="Test harness", stdout_sink=stream)
        archived = _archive(payload, os.path.join(fetched, RESULT_NAME), operator_file)
        workspace = session.directory
    return [payload, archived, workspace]
