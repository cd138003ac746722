"""Names and values of the two variables that carry a remote execution target.

opforge asks this script for the names once at start-up, writes an explicit
--remote/--remote-workdir into them, and injects them into agent child
processes, so commands an agent runs reach the same host. Kept to the standard
library's `os`: it is loaded at every program start.
"""

import os

REMOTE_TARGET_ENV = "OPFORGE_REMOTE_TARGET"
REMOTE_WORKDIR_ENV = "OPFORGE_REMOTE_WORKDIR"


def remote_target_env_name():
    return REMOTE_TARGET_ENV


def remote_workdir_env_name():
    return REMOTE_WORKDIR_ENV


def build_remote_execution_env(remote=None, remote_workdir=None):
    """{variable: value} for the given values; absent or empty ones are left out."""
    env = {}
    if remote:
        env[REMOTE_TARGET_ENV] = remote
    if remote_workdir:
        env[REMOTE_WORKDIR_ENV] = remote_workdir
    return env


def resolve_remote_execution(remote=None, remote_workdir=None, environ=None):
    """(remote, remote_workdir): explicit values first, the variables as fallback.

    An absent remote means a local run. Empty texts count as absent.
    """
    source = os.environ if environ is None else environ
    return (
        remote or source.get(REMOTE_TARGET_ENV) or None,
        remote_workdir or source.get(REMOTE_WORKDIR_ENV) or None,
    )
