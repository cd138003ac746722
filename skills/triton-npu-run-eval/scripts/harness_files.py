"""Files around a harness run: the metadata header, artifact locations and
installing a validated artifact atomically."""

import datetime
import os
import re
import shutil
import tempfile

TEST_MODES = ("standalone", "differential")
BENCH_MODES = ("torch-npu-profiler", "msprof", "perf-counter")
DEFAULT_BENCH_MODE = "torch-npu-profiler"

_METADATA_LINE = re.compile(r"#\s*opforge:\s*(.*)$")
_METADATA_ENTRY = re.compile(r"([A-Za-z][A-Za-z0-9_-]*)=(\S*)")


def parse_harness_metadata(path):
    """Entries of the leading `# opforge: key=value ...` comment lines.

    Only the comment block at the top of the file counts (a shebang and other
    comments may be mixed in); the first code line ends it. Keys are lower-case.
    """
    path = os.fspath(path)
    if not os.path.isfile(path):
        raise FileNotFoundError(f"Harness file does not exist: {path}")
    metadata = {}
    with open(path, encoding="utf-8", errors="replace") as handle:
        for line in handle:
            stripped = line.strip()
            if not stripped:
                continue
            if not stripped.startswith("#"):
                break
            match = _METADATA_LINE.match(stripped)
            if not match:
                continue
            for key, value in _METADATA_ENTRY.findall(match.group(1)):
                metadata[key.lower()] = value
    return metadata


def declared_bench_modes(metadata):
    """The bench modes a harness says it implements (comma-separated)."""
    text = metadata.get("bench-mode", "")
    return [mode for mode in (part.strip() for part in text.split(",")) if mode]


def archived_result_path(operator_file):
    operator_file = os.path.abspath(os.fspath(operator_file))
    stem = os.path.splitext(os.path.basename(operator_file))[0]
    return os.path.join(os.path.dirname(operator_file), f"{stem}_result.pt")


def perf_output_path(operator_file, output=None):
    """Where a bench run's perf file goes: `output` (a directory gets
    `<stem>_perf.txt` inside), else `<stem>_perf.txt` beside the operator."""
    operator_file = os.path.abspath(os.fspath(operator_file))
    stem = os.path.splitext(os.path.basename(operator_file))[0]
    name = f"{stem}_perf.txt"
    if output is None or str(output) == "":
        return os.path.join(os.path.dirname(operator_file), name)
    output = os.path.abspath(os.path.expanduser(os.fspath(output)))
    if os.path.isdir(output) or str(output).endswith(os.sep):
        return os.path.join(output, name)
    return output


def install_artifact(source, destination):
    """Moves a validated artifact into place atomically: readers of the
    destination see the old file or the whole new one, never half of it."""
    destination = os.path.abspath(destination)
    folder = os.path.dirname(destination)
    os.makedirs(folder, exist_ok=True)
    handle, temporary = tempfile.mkstemp(prefix="." + os.path.basename(destination) + ".",
                                         suffix=".tmp", dir=folder)
    os.close(handle)
    try:
        shutil.copyfile(source, temporary)
        os.replace(temporary, destination)
    except BaseException:
        try:
            os.unlink(temporary)
        except OSError:
            pass
        raise
    return destination


def utf8_for_display(text):
    """UTF-8 bytes of text that may hold a non-UTF-8 file name (decoded with
    surrogateescape); each byte that is not UTF-8 shows as U+FFFD."""
    return text.encode("utf-8", "surrogateescape").decode("utf-8", "replace").encode("utf-8")


def write_text_atomically(path, text):
    folder = os.path.dirname(os.path.abspath(path))
    os.makedirs(folder, exist_ok=True)
    handle, temporary = tempfile.mkstemp(prefix="." + os.path.basename(path) + ".",
                                         suffix=".tmp", dir=folder)
    try:
        with os.fdopen(handle, "wb") as stream:
            stream.write(utf8_for_display(text))
        os.replace(temporary, path)
    except BaseException:
        try:
            os.unlink(temporary)
        except OSError:
            pass
        raise


def utc_stamp():
    return datetime.datetime.now(datetime.timezone.utc).strftime("%Y%m%dT%H%M%S%fZ")


def require_file(path, what):
    path = os.path.abspath(os.path.expanduser(os.fspath(path)))
    if not os.path.isfile(path):
        raise FileNotFoundError(f"{what} does not exist: {path}")
    return path


def profile_root():
    """Where profiler output is kept: OPFORGE_BENCH_OUTPUT_DIR, or absent
    (the caller then uses a temporary directory)."""
    text = os.environ.get("OPFORGE_BENCH_OUTPUT_DIR", "").strip()
    if not text:
        return None
    return os.path.abspath(os.path.expanduser(text))
