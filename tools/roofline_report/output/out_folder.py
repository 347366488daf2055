"""The report folder on disk: one run at a time on an --out, what can be
checked before the sweep, the new report built, flushed and read back beside
the old one, and the swap that puts it in place.

The swap is Linux's renameat2(RENAME_EXCHANGE): the staging folder and --out
trade places in one step, so --out is at every moment either the old report
or the new one, and stays a plain folder (as earlier versions left it). A
symbolic link --out to folders by version would swap in one rename(2) as
well, but would change what a user's rm -r, cp -r and scripts see.
Where the file system cannot exchange (the check before the sweep tries),
the old report is renamed aside and the new one in, with the signals that
end the tool held back in between; only a kill that cannot be caught
(SIGKILL, a crash) can land between the two renames, and the next run on
that --out puts the old report back.

Beside --out, while a run lasts:

    .NAME.lock            the lock (fcntl.flock) and the running tool's pid
    .NAME.partial-XXXXXXXX the new report while it is built; after the
                          exchange, the old one until it is removed
    .NAME.old-XXXXXXXX/report  the old report between the two renames
                          where there is no exchange

NAME is --out's own name, or where the longest of these would then pass the
file systems' 255-byte limit on a name, roofline-report- and a hash of it
(hidden_stem).

A run killed outright leaves these; the next run on the same --out, holding
the lock, removes them (and puts an old report back when --out is missing).

What --out holds is judged by not_a_report before the sweep and again just
before the swap, so that files a user put there meanwhile are never swapped
out; the old report, once swapped out, loses only its report files, and a
folder that still holds something else afterwards is left, with a note.

For the tests: the environment variable ROOFLINE_REPORT_STOP_AT=STEP makes
the tool write "roofline-report: stopped at STEP" to standard error at that
step and wait there for a signal (SIGUSR1: go on). The steps, in order:
"starting" (in the launcher, before the package loads; no going on),
"locked" (before the sweep), "written" (the files are in the staging
folder), "verified" (flushed and read back, the old report untouched),
"swapped" (the new report is --out, the old one not yet removed),
"removed"."""

import ctypes
import errno
import fcntl
import hashlib
import json
import os
import platform
import re
import shutil
import signal
import stat
import sys
import tempfile
from contextlib import contextmanager
from pathlib import Path
from typing import Callable, Iterable, List, NamedTuple, Optional, Tuple

from ..errors import RunError, UsageError
from .read_back import read_back_problem
from ..running.runner import PROG
from ..units import format_bytes

# The signals that end the tool with a message; each is held back while the
# folders change places and while leftovers are removed.
ENDING_SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)


@contextmanager
def signals_held():
    """Holds back SIGINT, SIGTERM and SIGHUP; one that came meanwhile is
    delivered (and its exception raised) as the block ends."""
    before = signal.pthread_sigmask(signal.SIG_BLOCK, ENDING_SIGNALS)
    try:
        yield
    finally:
        signal.pthread_sigmask(signal.SIG_SETMASK, before)


def stop_at(step: str):
    """The tests' hook: at the step named by ROOFLINE_REPORT_STOP_AT, say so
    and wait for a signal. SIGUSR1 lets the run go on; an ending signal is
    delivered as the wait ends or, where the signals are held, left pending
    to be delivered when they are let through."""
    if os.environ.get("ROOFLINE_REPORT_STOP_AT") != step:
        return
    waited = set(ENDING_SIGNALS) | {signal.SIGUSR1}
    before = signal.pthread_sigmask(signal.SIG_BLOCK, waited)
    try:
        sys.stderr.write(f"{PROG}: stopped at {step}\n")
        sys.stderr.flush()
        got = signal.sigwait(waited)
        if got != signal.SIGUSR1:
            os.kill(os.getpid(), got)
    finally:
        signal.pthread_sigmask(signal.SIG_SETMASK, before)


# ------------------------------------------------------------- renaming ----

_RENAME_NOREPLACE, _RENAME_EXCHANGE = 1, 2
_AT_FDCWD = -100
_SYS_RENAMEAT2_X86_64 = 316


def _renameat2(source: Path, target: Path, flags: int):
    """renameat2(2), from the C library or, before glibc 2.28, by its
    system call number; raises OSError (ENOSYS where neither is there)."""
    libc = ctypes.CDLL(None, use_errno=True)
    arguments = (ctypes.c_int(_AT_FDCWD), os.fsencode(source), ctypes.c_int(_AT_FDCWD), os.fsencode(target),
                 ctypes.c_uint(flags))
    if hasattr(libc, "renameat2"):
        result = libc.renameat2(*arguments)
    elif platform.machine() == "x86_64":
        result = libc.syscall(ctypes.c_long(_SYS_RENAMEAT2_X86_64), *arguments)
    else:
        raise OSError(errno.ENOSYS, os.strerror(errno.ENOSYS))
    if result != 0:
        code = ctypes.get_errno()
        raise OSError(code, os.strerror(code), str(source), None, str(target))


def exchange(a: Path, b: Path):
    _renameat2(a, b, _RENAME_EXCHANGE)


# The errors that say the file system (or kernel) cannot exchange.
NO_EXCHANGE = (errno.EINVAL, errno.ENOSYS, errno.ENOTSUP, errno.EOPNOTSUPP)


def _fsync_path(path: Path):
    fd = os.open(path, os.O_RDONLY | os.O_CLOEXEC)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def mount_points() -> List[str]:
    """The mount points of this process's mount namespace."""
    try:
        with open("/proc/self/mountinfo", "rb") as table:
            lines = table.read().splitlines()
    except OSError:
        return []
    points = []
    for line in lines:
        fields = line.split(b" ")
        if len(fields) > 4:
            points.append(re.sub(rb"\\([0-7]{3})", lambda m: bytes([int(m.group(1), 8)]), fields[4])
                          .decode("utf-8", "surrogateescape"))
    return points


def is_mount_point(path: Path) -> bool:
    # os.path.ismount misses a bind mount of a folder of the same file system.
    return os.path.ismount(path) or os.path.realpath(path) in mount_points()


# ------------------------------------------------------ what --out is ----

class Marker(NamedTuple):
    """The file that shows a folder is one this tool wrote: its name, what
    it holds, and a check of its parsed JSON."""
    name: str
    holds: str
    check: Callable[[object], bool]
    writer: str = "roofline-report"  # the command that writes such folders


# A report's: results.json, a JSON list of statistics documents.
RESULTS_MARKER = Marker("results.json", "a JSON list of statistics documents",
                        lambda docs: isinstance(docs, list) and bool(docs) and all(isinstance(d, dict) for d in docs))


def not_a_report(out: Path, report_files: Iterable[str], marker: Marker = RESULTS_MARKER) -> Optional[str]:
    """Why out cannot be replaced as a report, or None when it can (it is
    missing, an empty folder, or a report). A report is a plain folder
    holding nothing but regular files by the names the tool writes, among
    them results.json, a JSON list of statistics documents: a folder that
    holds only an index.html (a small web site) is no report. Nothing is
    followed: a symbolic link or a folder under a report file's name is
    something else."""
    try:
        mode = os.lstat(out).st_mode
    except FileNotFoundError:
        return None
    if stat.S_ISLNK(mode):
        return "is a symbolic link"
    if not stat.S_ISDIR(mode):
        return "is a file, not a directory"
    try:
        entries = sorted(os.listdir(out))
        foreign = []
        for name in entries:
            kind = os.lstat(out / name).st_mode
            if name not in report_files:
                foreign.append(name)
            elif not stat.S_ISREG(kind):
                foreign.append(f"{name} as a " + ("symbolic link" if stat.S_ISLNK(kind) else
                                                  "directory" if stat.S_ISDIR(kind) else "special file"))
    except OSError as failure:
        return f"cannot read it: {failure.strerror}"
    if foreign and marker != RESULTS_MARKER and _holds(out / RESULTS_MARKER.name, RESULTS_MARKER.check):
        return (f"is a report of roofline-report ({', '.join(foreign[:3])}{', ...' if len(foreign) > 3 else ''}), "
                f"not a folder of {marker.writer}; choose another --out")
    if foreign:
        return (f"the directory holds files this tool did not write ({', '.join(foreign[:3])}"
                f"{', ...' if len(foreign) > 3 else ''}); choose another --out or remove them")
    if entries and not _holds(out / marker.name, marker.check):
        return (f"holds no {marker.name} of this tool ({marker.holds}), so it is not a "
                "report; choose another --out or remove the folder")
    return None


def _holds(path: Path, check: Callable[[object], bool]) -> bool:
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NOFOLLOW | os.O_CLOEXEC)
        with open(fd, "rb") as handle:
            value = json.loads(handle.read().decode("utf-8"))
    except (OSError, ValueError, RecursionError):
        return False
    return check(value)


# --------------------------------------------------------------- folder ----

class OutFolder:
    """--out for one run: locked against other runs, checked, and replaced
    in one step by a report built beside it.

    Use: open() before the sweep (the lock, leftovers of killed runs, the
    checks, the staging folder), build() to write and verify the report,
    commit() to swap it in, close() at the end whatever happened."""

    def __init__(self, out: Path, report_files: Iterable[str], note: Callable[[str], None],
                 marker: Marker = RESULTS_MARKER):
        self.out = out
        self.marker = marker
        self.parent = out.parent
        self.name = out.name
        self.report_files = frozenset(report_files)
        self.note = note
        self.staging: Optional[Path] = None
        # After the swap: the old report, and the folder holding it when it
        # was renamed aside.
        self.old: Optional[Path] = None
        self.aside: Optional[Path] = None
        self.lock_fd: Optional[int] = None
        self.can_exchange = True
        self.committed = False
        self.hidden = hidden_stem(self.name)
        self.leftover = re.compile(rf"\.{re.escape(self.hidden)}\.(partial|old)-[a-z0-9_]{{8}}")
        # The folders above --out that open() made, the deepest first.
        self.made: List[Path] = []

    # -- before the sweep --

    def open(self, report_bytes: int):
        """Takes the lock, removes what killed runs left, and checks that a
        report of about report_bytes can be written and swapped in."""
        with signals_held():
            above = self.parent
            while not os.path.lexists(above) and above != above.parent:
                self.made.append(above)
                above = above.parent
            try:
                self.parent.mkdir(parents=True, exist_ok=True)
            except OSError as failure:
                raise UsageError(f"--out {self.out}: cannot create {self.parent}: {failure.strerror}")
            self._lock()
            self._clear_leftovers()
            self._check()
            try:
                self.staging = Path(tempfile.mkdtemp(prefix=f".{self.hidden}.partial-", dir=self.parent))
            except OSError as failure:
                raise UsageError(f"--out {self.out}: cannot write in {self.parent}: {failure.strerror}")
        # mkdtemp makes a private folder; a report is as readable as any
        # folder the user makes.
        umask = os.umask(0)
        os.umask(umask)
        try:
            self.staging.chmod(0o777 & ~umask)
            self._try_out()
            self._check_space(report_bytes)
        except OSError as failure:
            raise UsageError(f"--out {self.out}: cannot write in {self.parent}: {failure.strerror}")
        stop_at("locked")

    def _lock(self):
        path = self.parent / f".{self.hidden}.lock"
        while True:
            try:
                fd = os.open(path, os.O_RDWR | os.O_CREAT | os.O_NOFOLLOW | os.O_CLOEXEC, 0o644)
            except OSError as failure:
                # Where none could be made, the folder is at fault.
                what = f"open its lock file {path}" if os.path.lexists(path) else f"write in {self.parent}"
                raise UsageError(f"--out {self.out}: cannot {what}: {failure.strerror}")
            try:
                fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            except BlockingIOError:
                holder = os.pread(fd, 32, 0).decode("ascii", "replace").strip()
                os.close(fd)
                who = f"another {PROG} (process {holder})" if holder.isdigit() else f"another {PROG}"
                raise RunError(f"--out {self.out}: {who} is writing this report; wait until it ends, "
                               f"or choose another --out")
            # The lock file may have been removed by the run that held it
            # between our open and our lock: then lock the new one.
            try:
                same = os.path.samestat(os.fstat(fd), os.stat(path, follow_symlinks=False))
            except FileNotFoundError:
                same = False
            if same:
                break
            os.close(fd)
        os.ftruncate(fd, 0)
        os.pwrite(fd, f"{os.getpid()}\n".encode(), 0)
        self.lock_fd, self.lock_path = fd, path

    def _ours(self, path: Path, depth: int = 0) -> bool:
        """Whether a leftover holds nothing but report files (or is empty),
        in folders at most two deep, none of them a symbolic link."""
        try:
            mode = os.lstat(path).st_mode
            if stat.S_ISREG(mode):
                return depth > 0 and path.name in self.report_files
            if not stat.S_ISDIR(mode) or depth > 2:
                return False
            return all(self._ours(path / entry, depth + 1) for entry in os.listdir(path))
        except OSError:
            return False

    def _clear_leftovers(self):
        try:
            entries = sorted(os.listdir(self.parent))
        except OSError as failure:
            raise UsageError(f"--out {self.out}: cannot read {self.parent}: {failure.strerror}")
        found = [self.parent / e for e in entries if self.leftover.fullmatch(e)]
        if not os.path.lexists(self.out):
            # A run killed between renaming the old report aside and the
            # new one in: put the old one back.
            aside = [p for p in found if p.name.startswith(f".{self.hidden}.old-") and (p / "report").is_dir()
                     and self._ours(p)]
            if aside:
                newest = max(aside, key=lambda p: p.stat().st_mtime)
                os.rename(newest / "report", self.out)
                self.note(f"put back the previous report in {self.out}, which a killed run had left "
                          f"in {newest.name}")
        for path in found:
            if not self._ours(path):
                self.note(f"left {path} alone: a killed run's leftover by its name, "
                          f"but it holds files this tool does not write")
                continue
            shutil.rmtree(path, ignore_errors=True)

    def _check(self):
        if self.out.exists():
            if is_mount_point(self.out):
                raise UsageError(f"--out {self.out}: is a mount point, which cannot be replaced by a new "
                                 f"folder; give a folder inside it, e.g. --out {self.out / 'roofline-report'}")
            parent = os.stat(self.parent)
            if (parent.st_mode & stat.S_ISVTX and os.geteuid() != 0
                    and os.geteuid() not in (parent.st_uid, os.stat(self.out).st_uid)):
                raise UsageError(f"--out {self.out}: belongs to another user in a folder where only the owner "
                                 f"may rename it")

    def _try_out(self):
        """Writes, flushes, renames and exchanges in the staging folder as
        the report will: a file system that refuses any of it does so now."""
        probe = self.staging / "index.html"
        with open(probe, "wb") as handle:
            handle.write(b"<html></html>\n")
            handle.flush()
            os.fsync(handle.fileno())
        probe.unlink()
        a, b = self.staging / "a", self.staging / "b"
        a.mkdir()
        b.mkdir()
        try:
            exchange(a, b)
        except OSError as failure:
            if failure.errno not in NO_EXCHANGE:
                raise
            self.can_exchange = False
        os.rename(a, self.staging / "c")
        for folder in ("b", "c"):
            (self.staging / folder).rmdir()
        _fsync_path(self.staging)

    def _check_space(self, report_bytes: int):
        space = os.statvfs(self.parent)
        free = space.f_bavail * space.f_frsize
        if free < report_bytes:
            raise RunError(f"--out {self.out}: {format_bytes(free)} free in {self.parent}, and a report of "
                           f"this sweep takes about {format_bytes(report_bytes)}; free some space or choose "
                           f"another --out")

    # -- after the sweep --

    def build(self, write: Callable[[Path], Tuple]) -> Tuple:
        """Writes the report into the staging folder with write(folder),
        flushes every file and the folder, and reads each back; returns what
        write returned."""
        try:
            made = write(self.staging)
        except OSError as failure:
            raise RunError(f"cannot write the report: {failure.strerror}"
                           f"{f' ({Path(failure.filename).name})' if failure.filename else ''}")
        stop_at("written")
        try:
            for name in sorted(os.listdir(self.staging)):
                with open(self.staging / name, "rb") as handle:
                    os.fsync(handle.fileno())
                    problem = read_back_problem(name, handle.read())
                if problem:
                    raise RunError(f"the report's {name} did not read back as written: {problem}")
            _fsync_path(self.staging)
        except OSError as failure:
            raise RunError(f"cannot write the report: {failure.strerror}")
        stop_at("verified")
        return made

    def commit(self):
        """Puts the staging folder in the place of --out, after checking
        that --out still holds a report and nothing else: a file put there
        during the sweep fails the run, the old report kept."""
        with signals_held():
            problem = not_a_report(self.out, self.report_files, self.marker)
            if problem:
                raise RunError(f"--out {self.out}: {problem}")
            try:
                self._swap()
            except OSError as failure:
                raise RunError(f"cannot put the new report in place of {self.out}: {failure.strerror}")
            self.committed = True
            stop_at("swapped")
            self._remove_old()
            stop_at("removed")
            try:
                _fsync_path(self.parent)
            except OSError:
                pass

    def _swap(self):
        if not os.path.lexists(self.out):
            _renameat2_or_rename(self.staging, self.out)
            self.staging = None
            return
        if self.can_exchange:
            try:
                exchange(self.staging, self.out)
                self.old, self.staging = self.staging, None
                return
            except OSError as failure:
                if failure.errno not in NO_EXCHANGE:
                    raise
        aside = Path(tempfile.mkdtemp(prefix=f".{self.hidden}.old-", dir=self.parent))
        try:
            os.rename(self.out, aside / "report")
        except OSError:
            os.rmdir(aside)
            raise
        try:
            os.rename(self.staging, self.out)
        except OSError:
            # The old report goes back: --out is never left missing.
            os.rename(aside / "report", self.out)
            os.rmdir(aside)
            raise
        self.old, self.aside, self.staging = aside / "report", aside, None

    def _remove_old(self):
        """Removes the swapped-out report file by file: whatever else is in
        its folder (a file written there while it was replaced) stays, and a
        note says where."""
        if self.old is None:
            return
        stuck = []
        for name in sorted(self.report_files):
            try:
                if stat.S_ISREG(os.lstat(self.old / name).st_mode):
                    os.unlink(self.old / name)
            except FileNotFoundError:
                pass
            except OSError as failure:
                stuck.append(f"{name}: {failure.strerror}")
        if stuck:
            self.note(f"left {self.old}: could not remove the previous report's {'; '.join(stuck)}")
            self.old = self.aside = None
            return
        for folder in (self.old, self.aside):
            if folder is None:
                continue
            try:
                os.rmdir(folder)
            except FileNotFoundError:
                pass
            except OSError:
                try:
                    left = sorted(os.listdir(self.old))
                except OSError:
                    left = []
                self.note(f"left {self.old}: the previous report's folder held files this tool does not "
                          f"write when it was replaced ({', '.join(left[:3])}{', ...' if len(left) > 3 else ''})")
                break
        self.old = self.aside = None

    def _discard(self):
        if self.staging is not None:
            shutil.rmtree(self.staging, ignore_errors=True)
            self.staging = None

    def close(self):
        """Removes the staging folder (and in it the new report of a run
        that did not commit) and lets the lock go."""
        with signals_held():
            self._discard()
            if self.lock_fd is not None:
                try:
                    os.unlink(self.lock_path)
                except OSError:
                    pass
                os.close(self.lock_fd)
                self.lock_fd = None
            if not self.committed:
                # A run that wrote nothing leaves no folders either.
                for folder in self.made:
                    try:
                        os.rmdir(folder)
                    except FileNotFoundError:
                        # mkdir stopped short of it.
                        continue
                    except OSError:
                        break
                self.made = []


# The longest name a folder entry may have on the file systems Linux
# mounts, and how much longer than --out's name the longest hidden name
# beside it is (".NAME.partial-XXXXXXXX").
NAME_MAX = 255
HIDDEN_EXTRA = len("..partial-XXXXXXXX")


def hidden_stem(name: str) -> str:
    """What the hidden names beside --out NAME start with: NAME itself, or
    where that would make them longer than a file name may be, a hash of
    it."""
    if len(os.fsencode(name)) + HIDDEN_EXTRA <= NAME_MAX:
        return name
    return "roofline-report-" + hashlib.sha256(os.fsencode(name)).hexdigest()[:16]


def _renameat2_or_rename(source: Path, target: Path):
    """Renames source to a target that is not there, failing rather than
    replacing one that appeared meanwhile."""
    try:
        _renameat2(source, target, _RENAME_NOREPLACE)
    except OSError as failure:
        if failure.errno not in NO_EXCHANGE:
            raise
        os.rename(source, target)
