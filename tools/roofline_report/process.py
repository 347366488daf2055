"""One program run: in a session and process group of its own, under a time
limit, and ended with its whole group when it outlasts the limit or the tool
stops. Being apart from the terminal's process group, it gets no Ctrl-C of
its own: the tool, stopped by one, ends it."""

import os
import signal
import subprocess
from typing import NamedTuple, Optional, Sequence


class Finished(NamedTuple):
    returncode: int
    stdout: bytes
    stderr: str


class TimedOut(Exception):
    """The run outlasted its limit and was killed."""


def run_limited(command: Sequence[str], seconds: Optional[float]) -> Finished:
    """Runs command with standard input from /dev/null and its output
    captured. A run still going after `seconds` (None: no limit) is killed
    with its process group, and so is one the tool stops waiting for (an
    interrupt): nothing it started is left running."""
    child = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             start_new_session=True)
    try:
        stdout, stderr = child.communicate(timeout=seconds)
    except subprocess.TimeoutExpired:
        _end(child)
        raise TimedOut()
    except BaseException:
        _end(child)
        raise
    return Finished(child.returncode, stdout, stderr.decode("utf-8", "replace"))


def _end(child: subprocess.Popen):
    try:
        os.killpg(child.pid, signal.SIGKILL)
    except (ProcessLookupError, PermissionError):
        pass
    child.wait()
    # A member of the group that left it may still hold the pipes open:
    # close them rather than read them to their end.
    for stream in (child.stdout, child.stderr):
        stream.close()
