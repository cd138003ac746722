"""Stand-in for the OpenHands tools package: three tool classes by name."""

from openhands import _standin

if _standin.scenario().get("tools_missing"):
    raise ImportError("No module named 'openhands.tools' (stand-in told to be missing)")


class TerminalTool:
    name = "terminal"


class FileEditorTool:
    name = "file_editor"


class TaskTrackerTool:
    name = "task_tracker"
