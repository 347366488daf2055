"""Running the programs: finding them, checking which this processor can run, and the sweep."""

import json
import os
import shutil
import subprocess
import sys
import time
from pathlib import Path
from typing import Dict, List, Optional, Sequence, Tuple

from .document import (NotADocument, NotARegularFile, finite_float, no_constant, parse_json, read_document,
                       read_regular_file, safe_text)
from .errors import ProcessorLacks, RunError, UsageError
from . import kernel_list
from .launcher import check_cluster_document, check_mpi_programs
from .plan import MIN_TIME_RANGE, Plan, TimeModel
from .process import OUTPUT_CAP_BYTES, TimedOut, TooMuchOutput, run_limited
from .covered import run_covered
from .sweep_plan import sweep_left_out
from .units import duration_text, format_bytes, threads_text

PROG = "roofline-report"


class Progress:
    """One line on standard error, rewritten in place, on a terminal only."""

    def __init__(self):
        self.enabled = sys.stderr is not None and sys.stderr.isatty()

    def show(self, text: str):
        if self.enabled:
            width = shutil.get_terminal_size((100, 20)).columns - 1
            _write_error("\r\033[K" + text[:width])

    def note(self, text: str):
        """A line that stays, printed whether or not this is a terminal."""
        self.clear()
        _write_error(f"{PROG}: {text}\n")

    def info(self, text: str):
        """A line that stays, on a terminal only."""
        if self.enabled:
            self.note(text)

    def clear(self):
        if self.enabled:
            _write_error("\r\033[K")


def _write_error(text: str):
    # Standard error closed or full has no better place to say so.
    try:
        sys.stderr.write(text)
        sys.stderr.flush()
    except (OSError, ValueError, AttributeError):
        pass



def load_average() -> Optional[float]:
    """The one-minute load average, or None where the system has none."""
    try:
        return round(os.getloadavg()[0], 2)
    except OSError:
        return None


def is_busy(load: Optional[float]) -> bool:
    """Whether other work occupies half the CPUs or more, which the
    measurements would share them with."""
    return load is not None and load >= 0.5 * (os.cpu_count() or 1)



# The list of builds CMake writes beside the programs: each build's name,
# program, vector width, whether multiply-add is fused, and the instruction
# sets it needs, in the order of the profile table.
BUILD_LIST = "roofline_builds.json"


def read_build_list(bin_dir: Path) -> Optional[List[dict]]:
    """The builds of BUILD_LIST in bin_dir, or None when there is none."""
    kernel_list.use_bin_dir(bin_dir)
    path = bin_dir / BUILD_LIST
    try:
        data = read_regular_file(path)
    except FileNotFoundError:
        return None
    except NotARegularFile as failure:
        raise RunError(f"{path} is not a list of builds: {failure}")
    except OSError as failure:
        raise RunError(f"cannot read {path}: {failure.strerror}")
    try:
        try:
            text = data.decode("utf-8")
        except UnicodeDecodeError as failure:
            raise ValueError(f"not UTF-8 ({failure.reason} at byte {failure.start})")
        builds = parse_json(text, parse_constant=no_constant, parse_float=finite_float)["builds"]
        if not isinstance(builds, list):
            raise ValueError("builds is not a list")
        if not builds:
            raise ValueError("the list of builds is empty")
        for i, build in enumerate(builds):
            names = [build.get(key) for key in ("name", "program", "mpi_program")] if isinstance(build, dict) else []
            if not names or not all(isinstance(name, str) for name in names[:2]) or not all(
                    _is_file_name(name) for name in names if name is not None):
                raise ValueError(f"builds[{i}] has no name or program, or one that is no file name: "
                                 f"{json.dumps(build)[:80]}")
    except (ValueError, KeyError, TypeError) as failure:
        raise RunError(f"{path} is not a list of builds: {failure}")
    return builds


def _is_file_name(name) -> bool:
    """Whether name can name a file in --bin-dir and be shown as it is: a
    string, not empty, not . or .., without / or a character safe_text
    replaces (NUL among them)."""
    return isinstance(name, str) and name not in ("", ".", "..") and "/" not in name and safe_text(name) == name


def find_programs(bin_dir: Path, requested: Optional[Sequence[str]], may_build: bool, repo: Optional[Path],
                  progress: Progress, mpi: bool = False,
                  list_dir: Optional[Path] = None) -> Tuple[Dict[str, Path], Dict[str, dict]]:
    """The programs of the requested builds (all builds of the list when
    None), building them first when something is missing and may_build
    allows, and each build's entry of the list. With mpi, each build's MPI
    program (its entry's mpi_program) instead of its program. The list is
    read from list_dir when given (an installation keeps it apart from the
    programs), else from bin_dir."""

    def look():
        builds = read_build_list(list_dir or bin_dir)
        if builds is None:
            return None, [BUILD_LIST]
        known = {b["name"]: b for b in builds}
        for name in requested or ():
            if name not in known:
                raise UsageError(f"--builds: unknown build {name!r}; choose from {', '.join(known)}")
        chosen = {name: known[name] for name in (requested or known)}
        if mpi:
            check_mpi_programs(chosen, bin_dir)
        return chosen, [b[key] for b in chosen.values() if not os.access(bin_dir / b[key], os.X_OK)]

    key = "mpi_program" if mpi else "program"

    chosen, missing = look()
    if missing and may_build:
        progress.note(f"building the programs: cmake --workflow --preset release (in {repo})")
        try:
            done = subprocess.run(["cmake", "--workflow", "--preset", "release"], cwd=repo,
                                  stdin=subprocess.DEVNULL, stdout=sys.stderr)
        except OSError as failure:
            raise RunError(f"cannot run cmake: {failure}")
        if done.returncode != 0:
            raise RunError(f"the build failed (cmake exit status {done.returncode})")
        chosen, missing = look()
    if missing:
        raise UsageError(f"--bin-dir: no {', '.join(missing)} in {bin_dir}; build them with `cmake --workflow "
                         f"--preset release` or point --bin-dir at the folder that holds them")
    return {name: bin_dir / b[key] for name, b in chosen.items()}, chosen


def run_program(program: Path, n: int, samples: int, min_time: float, threads: int,
                limit: Optional[float] = None, build: Optional[str] = None,
                sweep: bool = False, launcher: Sequence[str] = ()) -> Tuple[str, dict]:
    """One statistics-mode run, with the intensity sweep when `sweep`, under
    the launcher when one is given, killed after `limit` seconds; returns the
    document as written and as read."""
    command = [*launcher, str(program), "-s", str(n), "-r", str(samples), "--format=json",
               f"--min-time={min_time!r}", f"--threads={threads}"] + (["--sweep"] if sweep else [])
    what = f"{program.name} at {n} elements ({format_bytes(8 * n)} per array), {threads_text(threads)}"
    try:
        done = run_limited(command, limit)
    except TimedOut:
        raise RunError(f"{what}: no result within its time limit of "
                       f"{f'{limit:.3g} s' if limit < 60 else duration_text(limit)}, so it was killed "
                       f"(`{' '.join(command)}`; --run-timeout sets the limit)")
    except TooMuchOutput:
        raise RunError(f"{what}: output too large: more than {format_bytes(OUTPUT_CAP_BYTES)}, far more than a "
                       f"statistics document, so it was killed (`{' '.join(command)}`)")
    except OSError as failure:
        raise RunError(f"cannot run {program}: {failure.strerror}")
    if done.returncode != 0:
        message = done.stderr.strip()
        if "lacks" in message and "which this build needs" in message:
            raise ProcessorLacks(message)
        # The program's own message, as it wrote it, then the tool's line.
        if message:
            sys.stderr.write(message + "\n")
        status = (f"killed by signal {-done.returncode}" if done.returncode < 0
                  else f"exit status {done.returncode}")
        raise RunError(f"{what} failed ({status}): `{' '.join(command)}`")
    try:
        text = done.stdout.decode("utf-8")
    except UnicodeDecodeError as failure:
        raise RunError(f"{what}: its output is not the statistics document: not UTF-8 "
                       f"(byte {failure.start})")
    try:
        doc = read_document(text, n, threads, build)
        if launcher:
            check_cluster_document(doc)
    except NotADocument as failure:
        raise RunError(f"{what}: its output is not the statistics document: {failure}")
    return text, doc


def probe(programs: Dict[str, Path], progress: Progress,
          run_timeout: Optional[float] = None,
          launcher: Sequence[str] = ()) -> Tuple[Dict[str, Path], Dict[str, str], dict]:
    """A tiny run of each program: which ones this processor can run, and
    the machine's facts (cache sizes, CPUs) to plan the sweep with. Under a
    launcher the facts are rank 0's, with the ranks the launcher started (the
    document's "ranks") as "launched_ranks"."""
    usable, skipped, machine = {}, {}, None
    limit = run_timeout or TimeModel(1, MIN_TIME_RANGE[0]).limit("", 1, 8 * 64)
    for build, program in programs.items():
        progress.show(f"{PROG}: checking {program.name}")
        try:
            _, doc = run_program(program, 64, 1, MIN_TIME_RANGE[0], 1, limit, launcher=launcher)
        except ProcessorLacks as lack:
            # Under a launcher the program's own line follows one naming the rank.
            lines = lack.args[0].splitlines()
            skipped[build] = next((line for line in lines if "lacks" in line), lines[0])
            progress.note(f"skipping the {build} build: {skipped[build]}")
            continue
        if doc["profile"]["name"] != build:
            raise RunError(f"{program} reports the {doc['profile']['name']} build, not {build}")
        usable[build] = program
        machine = machine or dict(doc["machine"], **({"launched_ranks": doc["ranks"]} if "ranks" in doc else {}))
    progress.clear()
    if not usable:
        raise RunError("this processor can run none of the chosen builds")
    return usable, skipped, machine


# A run with a noisy result is run once more, and the document with fewer
# noisy results is kept: another program's load comes in spells, and a
# second try a moment later mostly misses it. At most this share of the
# runs is tried again, so that a busy machine cannot double the sweep.
RETRY_SHARE = 0.25


def noisy_results(doc: dict) -> int:
    """The noisy results of the kernels the ceilings come from. A noisy
    point of the intensity sweep is shown as such but is no reason to run
    again: a run with the sweep is tried again exactly when the same run
    without it would be, so that a sweep costs no retries of its own."""
    return sum(1 for r in doc["results"] if r.get("noisy") and r.get("bound") != "either")


def sweep(programs: Dict[str, Path], plan: Sequence[Plan], samples: int, min_time: float,
          progress: Progress, run_timeout: Optional[float] = None,
          left_out: Optional[List[dict]] = None,
          launcher: Sequence[str] = ()) -> Tuple[List[str], List[dict], List[float], int]:
    """Runs the plan in order; returns each run's document as written and
    as read, how long each run took in seconds (with its retry), and how
    many runs were tried again. Each run has the time limit run_timeout, or
    by default one from its predicted duration (TimeModel.limit); a run past
    it is killed and ends the sweep. A run leaves out the intensity sweep
    when sweep_plan.sweep_left_out says so, and a run without one that would
    repeat its build's figures (covered.run_covered) is not made; each is
    noted in left_out (build, threads, n, whether it was to carry the sweep,
    whether only the sweep was left out, why)."""
    model = TimeModel(samples, min_time)
    raw, docs, seconds = [], [], []
    smaller_teams = set()
    retries = 0
    for index, step in enumerate(plan):
        left = sum(model.predict(p.build, p.threads, 8 * p.n, p.sweep) for p in plan[index:])
        progress.show(f"{PROG}: run {index + 1} of {len(plan)}: {step.build}, {threads_text(step.threads)}, "
                      f"{format_bytes(8 * step.n)} per array; about {duration_text(left)} left")
        # A run that carries a sweep still worth making is made, covered or not.
        # The rules read a single process's documents; under a launcher,
        # whose documents hold every rank's rows, everything is made.
        sweep_reason = (sweep_left_out(docs, step.build, step.n, step.threads)
                        if step.sweep and not launcher else None)
        covered = ((not step.sweep or sweep_reason) and not launcher
                   and run_covered(docs, step.build, step.n, step.threads))
        reason = covered or sweep_reason
        if reason and left_out is not None:
            left_out.append({"build": step.build, "threads": step.threads, "n": step.n, "sweep": step.sweep,
                             "only_the_sweep": not covered, "reason": reason})
        if covered:
            continue
        if reason:
            step = step._replace(sweep=False)
        started = time.monotonic()
        limit = run_timeout or model.limit(step.build, step.threads, 8 * step.n, step.sweep)
        text, doc = run_program(programs[step.build], step.n, samples, min_time, step.threads, limit, step.build,
                                step.sweep, launcher)
        model.record(step.build, step.threads, 8 * step.n, time.monotonic() - started, step.sweep)
        if noisy_results(doc) and retries < RETRY_SHARE * len(plan):
            retries += 1
            again_text, again = run_program(programs[step.build], step.n, samples, min_time, step.threads, limit,
                                            step.build, step.sweep, launcher)
            if noisy_results(again) < noisy_results(doc):
                text, doc = again_text, again
        seconds.append(round(time.monotonic() - started, 4))
        team = doc["run"]["threads"]
        if team != step.threads and (step.threads, team) not in smaller_teams:
            smaller_teams.add((step.threads, team))
            progress.note(f"asked for {threads_text(step.threads)}, the OpenMP runtime started {team} "
                          f"(OMP_THREAD_LIMIT?); its results count as {threads_text(team)}")
        raw.append(text)
        docs.append(doc)
    progress.clear()
    return raw, docs, seconds, retries
