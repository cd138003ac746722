"""Runtime helpers shared by the run-eval scripts.

`parse_remote_spec` defines the syntax of a remote target:

    host | user@host | host:port | user@host:port | ssh://[user@]host[:port]

The result goes straight into an ssh/scp argument list, so anything that ssh
could read as an option (a leading '-') or that a shell on the far side could
interpret is refused here rather than quoted later.
"""

import re

_USER = re.compile(r"[A-Za-z0-9._][A-Za-z0-9._-]*")
_HOST = re.compile(r"[A-Za-z0-9][A-Za-z0-9._-]*")
_PORT = re.compile(r"[0-9]+")
_URI_PREFIX = "ssh://"
_SYNTAX = "expected host, user@host, host:port, user@host:port or ssh://user@host:port"


def parse_remote_spec(text):
    """Split a remote target into {"user_host": text for ssh, "port": int or None}.

    Raises ValueError with a message naming what is wrong.
    """
    if not isinstance(text, str) or not text:
        raise ValueError("Remote target must not be empty.")
    if any(character.isspace() for character in text):
        raise ValueError(f"Invalid remote target {text!r}: it must not contain whitespace.")
    if text.startswith("-"):
        raise ValueError(f"Invalid remote target {text!r}: it must not start with '-'.")

    rest = text[len(_URI_PREFIX):] if text.startswith(_URI_PREFIX) else text
    if not rest:
        raise ValueError(f"Invalid remote target {text!r}: {_SYNTAX}.")

    port = None
    if ":" in rest:
        rest, port_text = rest.rsplit(":", 1)
        if not _PORT.fullmatch(port_text) or not 1 <= int(port_text) <= 65535:
            raise ValueError(
                f"Invalid remote target {text!r}: port {port_text!r} must be a number "
                "between 1 and 65535."
            )
        port = int(port_text)

    user = None
    host = rest
    if "@" in rest:
        user, host = rest.split("@", 1)
        if not _USER.fullmatch(user):
            raise ValueError(
                f"Invalid remote target {text!r}: user name {user!r} may only contain "
                "letters, digits, '.', '_' and '-', and must not start with '-'."
            )
    if not _HOST.fullmatch(host):
        raise ValueError(
            f"Invalid remote target {text!r}: host {host!r} may only contain letters, "
            "digits, '.', '_' and '-', and must start with a letter or digit."
        )
    return {"user_host": f"{user}@{host}" if user is not None else host, "port": port}
