"""One program run: in a session and process group of its own, under a time
limit and a cap on its output, and ended with its whole group when it
outlasts the limit, writes past the cap or the tool stops. Being apart from the terminal's process group, it gets no Ctrl-C of
its own: the tool, stopped by one, ends it."""

import os
import selectors
import signal
import subprocess
import time
from typing import Dict, List, NamedTuple, Optional, Sequence, Set, Tuple

from ..errors import Interrupted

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


# The most a run may write to standard output and standard error together.
# A statistics document is well under 1 MiB even with every kernel, the
# sweep and many ranks; a program writing without end would otherwise fill
# the tool's memory.
OUTPUT_CAP_BYTES = 64 * 1024 * 1024


class TooMuchOutput(Exception):
    """The run wrote more than OUTPUT_CAP_BYTES and was killed."""


def run_limited(command: Sequence[str], seconds: Optional[float], env: Optional[Dict[str, str]] = None,
                cpus: Optional[Set[int]] = None) -> Finished:
    """Runs command with standard input from /dev/null and its output
    captured, in `env` (None: the tool's environment) and on `cpus` (None:
    the tool's own mask, else set in the child before the program starts).
    A run still going after `seconds` (None: no limit) is killed with its
    process group (TimedOut), and so is one that writes more than
    OUTPUT_CAP_BYTES (TooMuchOutput) and one the tool stops waiting for (an
    interrupt): nothing it started is left running."""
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
        stdout, stderr = _collect(child, seconds)
    except subprocess.TimeoutExpired:
        _end(child)
        raise TimedOut()
    except TooMuchOutput:
        _end(child)
        raise
    except BaseException:
        if child is not None:
            _end(child)
        raise
    return Finished(child.returncode, stdout, stderr.decode("utf-8", "replace"))


def _collect(child: subprocess.Popen, seconds: Optional[float]) -> Tuple[bytes, bytes]:
    """Reads the child's standard output and error to their end and waits
    for it, raising subprocess.TimeoutExpired past `seconds` from now and
    TooMuchOutput past OUTPUT_CAP_BYTES."""
    deadline = None if seconds is None else time.monotonic() + seconds
    kept = {child.stdout: bytearray(), child.stderr: bytearray()}
    with selectors.DefaultSelector() as waiting:
        for stream in kept:
            waiting.register(stream, selectors.EVENT_READ)
        while waiting.get_map():
            left = None if deadline is None else deadline - time.monotonic()
            if left is not None and left <= 0:
                raise subprocess.TimeoutExpired(child.args, seconds)
            for key, _ in waiting.select(left):
                chunk = os.read(key.fd, 65536)
                if not chunk:
                    waiting.unregister(key.fileobj)
                    continue
                kept[key.fileobj] += chunk
                if sum(map(len, kept.values())) > OUTPUT_CAP_BYTES:
                    raise TooMuchOutput()
    child.wait(None if deadline is None else max(0.0, deadline - time.monotonic()))
    for stream in kept:
        stream.close()
    return bytes(kept[child.stdout]), bytes(kept[child.stderr])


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
