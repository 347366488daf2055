"""One program run: in a session and process group of its own, under a time
limit, and ended with its whole group when it outlasts the limit or the tool
stops. Being apart from the terminal's process group, it gets no Ctrl-C of
its own: the tool, stopped by one, ends it."""

import os
import signal
import subprocess
from typing import Dict, List, NamedTuple, Optional, Sequence, Set

from .errors import Interrupted

# While Popen starts a child, an exception raised by a signal handler would
# leave Popen without returning the child, which then runs on in its own
# session with nobody to end it. So the tool's handler only records a
# signal that comes meanwhile (defer_while_starting), and run_limited raises
# it once the child is known and can be killed. The signals are not blocked
# around Popen instead: the child would inherit the mask, and a program
# that blocks SIGTERM could not be stopped by the user.
_starting = False
_deferred: List[int] = []


def defer_while_starting(signum: int) -> bool:
    """For the tool's signal handler: whether a child is being started, the
    signal then recorded to be raised once Popen returns."""
    if _starting:
        _deferred.append(signum)
    return _starting


class Finished(NamedTuple):
    returncode: int
    stdout: bytes
    stderr: str


class TimedOut(Exception):
    """The run outlasted its limit and was killed."""


def run_limited(command: Sequence[str], seconds: Optional[float], env: Optional[Dict[str, str]] = None,
                cpus: Optional[Set[int]] = None) -> Finished:
    """Runs command with standard input from /dev/null and its output
    captured, in `env` (None: the tool's environment) and on `cpus` (None:
    the tool's own mask, else set in the child before the program starts).
    A run still going after `seconds` (None: no limit) is killed with its
    process group, and so is one the tool stops waiting for (an interrupt):
    nothing it started is left running."""
    global _starting
    child = None
    try:
        # A signal before this point raises at once and no child is made;
        # one while the flag is set waits for child to be assigned; one
        # after it finds the child to end.
        _starting = True
        try:
            child = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, start_new_session=True, env=env,
                                     preexec_fn=(lambda: os.sched_setaffinity(0, cpus)) if cpus else None)
        finally:
            _starting = False
            # Raised whether or not Popen made the child (a failed start
            # gives way to the signal).
            if _deferred:
                raise Interrupted(_deferred.pop())
        stdout, stderr = child.communicate(timeout=seconds)
    except subprocess.TimeoutExpired:
        _end(child)
        raise TimedOut()
    except BaseException:
        if child is not None:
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
