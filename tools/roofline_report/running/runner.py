"""Running the programs: finding them, checking which this processor can run, and the sweep."""

import json
import os
import random
import shutil
import statistics
import subprocess
import sys
import time
from pathlib import Path
from typing import Dict, List, NamedTuple, Optional, Sequence, Tuple

from ..formats.document import (NotADocument, NotARegularFile, finite_float, no_constant, parse_json, read_document,
                                read_regular_file, safe_text)
from ..errors import ProcessorLacks, RunError, UsageError
from ..formats import kernel_list
from ..formats.csvfile import FIELD_LIST, fact_columns
from .launcher import check_cluster_document, check_mpi_programs
from .placement import Pinning, pinned_as_asked, ran_on
from .plan import BUDGET_ROUNDS, MIN_TIME_RANGE, Plan, TimeModel
from .process import OUTPUT_CAP_BYTES, TimedOut, TooMuchOutput, run_limited
from ..analysis.covered import run_covered
from ..analysis.levels import memory_levels
from ..analysis.rounds import AGREE, MAX_ROUNDS, MIN_ROUNDS, RULE, point_settled
from ..analysis.intensity_plan import sweep_left_out, sweep_top, timed_the_sweep
from ..units import duration_text, format_bytes, threads_text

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
        # The kernel table and the field list the report reads beside the
        # list: missing, they would stop it only after the sweep.
        tables = [name for name in (kernel_list.KERNEL_LIST, FIELD_LIST)
                  if not (list_dir or bin_dir).joinpath(name).exists()]
        return chosen, [b[key] for b in chosen.values() if not os.access(bin_dir / b[key], os.X_OK)] + tables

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
    # A table that is there but cannot be read is refused now too.
    kernel_list.set_cost("plain")
    fact_columns()
    return {name: bin_dir / b[key] for name, b in chosen.items()}, chosen


def run_program(program: Path, n: int, samples: int, min_time: float, threads: int,
                limit: Optional[float] = None, build: Optional[str] = None,
                sweep: bool = False, launcher: Sequence[str] = (),
                pinning: Optional[Pinning] = None, sweep_most: Optional[int] = None) -> Tuple[str, dict]:
    """One statistics-mode run, with the intensity sweep when `sweep` (up to
    `sweep_most` FLOPs per element when given), under the launcher when one
    is given, placed as `pinning` says, killed after `limit` seconds;
    returns the document as written and as read."""
    command = [*launcher, str(program), "-s", str(n), "-r", str(samples), "--format=json",
               f"--min-time={min_time!r}", f"--threads={threads}"]
    if sweep:
        command.append("--sweep" if sweep_most is None else f"--sweep-max={sweep_most}")
    what = f"{program.name} at {n} elements ({format_bytes(8 * n)} per array), {threads_text(threads)}"
    try:
        done = run_limited(command, limit, *(pinning.setting(threads) if pinning else (None, None)))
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
          run_timeout: Optional[float] = None, launcher: Sequence[str] = (),
          pinning: Optional[Pinning] = None) -> Tuple[Dict[str, Path], Dict[str, str], dict]:
    """A tiny run of each program: which ones this processor can run, and
    the machine's facts (cache sizes, CPUs) to plan the sweep with. Under a
    launcher the facts are rank 0's, with the ranks the launcher started (the
    document's "ranks") as "launched_ranks"."""
    usable, skipped, machine = {}, {}, None
    limit = run_timeout or TimeModel(1, MIN_TIME_RANGE[0]).limit("", 1, 8 * 64)
    for build, program in programs.items():
        progress.show(f"{PROG}: checking {program.name}")
        try:
            _, doc = run_program(program, 64, 1, MIN_TIME_RANGE[0], 1, limit, launcher=launcher, pinning=pinning)
        except ProcessorLacks as lack:
            # Under a launcher the program's own line follows one naming the rank.
            lines = lack.args[0].splitlines()
            skipped[build] = next((line for line in lines if "lacks" in line), lines[0])
            progress.note(f"skipping the {build} build: {skipped[build]}")
            continue
        if doc["profile"]["name"] != build:
            raise RunError(f"{program} reports the {doc['profile']['name']} build, not {build}")
        if pinning is not None and pinning.cpu is not None and not pinned_as_asked(doc, pinning.cpu):
            progress.note(f"the one-thread runs of {program.name} are not bound to CPU {pinning.cpu} as asked: "
                          f"its OpenMP runtime reports {ran_on(doc)}")
        usable[build] = program
        machine = machine or dict(doc["machine"], **({"launched_ranks": doc["ranks"]} if "ranks" in doc else {}))
    progress.clear()
    if not usable:
        raise RunError("this processor can run none of the chosen builds")
    return usable, skipped, machine


class Swept(NamedTuple):
    raw: List[str]            # each run's document as written, in the order the runs were made
    docs: List[dict]          # and as read
    seconds: List[float]      # each run's wall time
    rounds: List[int]         # each run's round, from 1
    facts: dict               # the rounds as ceilings.json records them


def _known_by_then(docs: Sequence[dict], own: dict) -> List[dict]:
    """What the first round would have known when it made the run of `own`
    had every other build's runs been made first: every document but the
    sweeps of its own build from that run on, so that a build's first
    sweep stays its reference, as it was in the first round."""
    at = next(i for i, d in enumerate(docs) if d is own)
    build = own["profile"]["name"]
    return list(docs[:at]) + [d for d in docs[at:] if d["profile"]["name"] != build or not timed_the_sweep(d)]


def _first_round_order(plan: Sequence[Plan], machine: Optional[dict], rng: random.Random) -> List[Plan]:
    """The first round's order: shuffled within each memory level's band of
    the one-array working set, the levels from L1 outwards, so that the
    runs that would only repeat a build's figures (covered.run_covered, and
    sweeps intensity_plan.sweep_left_out leaves out) are known to be so before
    they are made, from the build's own smaller sizes and from what the
    level was measured to feed. In DRAM's band the largest arrays come
    first, every build's in a shuffled order: what DRAM feeds is judged
    against the largest arrays measured so far (ceilings.memory_served)."""
    levels_of = {threads: memory_levels(machine, threads) if machine else None
                 for threads in {step.threads for step in plan}}

    def tier(step: Plan) -> int:
        levels = levels_of[step.threads]
        if not levels:
            return step.n
        return next((i for i, level in enumerate(levels) if level.upper is None or 8 * step.n <= level.upper),
                    len(levels))

    tiers = [tier(step) for step in plan]
    # Each thread count's largest arrays in DRAM's band, its last tier.
    dram_largest: Dict[int, int] = {}
    for step, t in zip(plan, tiers):
        levels = levels_of[step.threads]
        if levels and t == len(levels) - 1:
            dram_largest[step.threads] = max(dram_largest.get(step.threads, 0), step.n)
    keyed = [(step.threads, t, step.n != dram_largest.get(step.threads), rng.random(), index)
             for index, (step, t) in enumerate(zip(plan, tiers))]
    return [plan[k[-1]] for k in sorted(keyed)]


def run_size_sweep(programs: Dict[str, Path], plan: Sequence[Plan], samples: int, min_time: float,
                   progress: Progress, run_timeout: Optional[float] = None,
                   left_out: Optional[List[dict]] = None, launcher: Sequence[str] = (),
                   pinning: Optional[Pinning] = None, machine: Optional[dict] = None,
                   budget_rounds: float = BUDGET_ROUNDS, seed: Optional[int] = None) -> Swept:
    """Runs the plan in interleaved rounds (rounds.py): each round visits
    its points in a shuffled order; the first and the second visit every
    point; later rounds, up to rounds.MAX_ROUNDS, only the points whose
    rounds have not settled, the most disagreeing first, while the time
    they take stays within (budget_rounds - MIN_ROUNDS) times the cheaper
    of the first two rounds. Each run has
    the time limit run_timeout, or by default one from its predicted
    duration (TimeModel.limit); a run past it is killed and ends the sweep.
    In the first round a run leaves out the intensity sweep when
    intensity_plan.sweep_left_out says so, and a run without one that would
    repeat its build's figures (covered.run_covered) is not made, in this
    round or any other; the later rounds leave out every sweep that the
    rule leaves out once the whole first round is known (the run goes on
    without it), and a DRAM run times the sweep only up to where
    intensity_plan.sweep_top says the rest would be compute-bound. Each is
    noted in left_out (build, threads, n, whether it was to carry the
    sweep, whether only the sweep was left out, why, made_in_first_round
    where the first round made the sweep that the later ones leave out, and
    sweep_most_flops where the sweep was cut short)."""
    rng = random.Random(seed)
    model = TimeModel(samples, min_time)
    raw, docs, seconds, rounds_of = [], [], [], []
    made: Dict[Tuple[str, int, int], List[dict]] = {}
    took_of: Dict[Tuple[str, int, int], List[float]] = {}
    cut: Dict[Tuple[str, int, int], dict] = {}  # each point's note of its DRAM sweep's top, once cut (sweep_top)
    active: List[Plan] = []
    smaller_teams = set()

    def run(step: Plan, round_number: int, position: str, left: float):
        progress.show(f"{PROG}: round {round_number}, {position}: {step.build}, {threads_text(step.threads)}, "
                      f"{format_bytes(8 * step.n)} per array; about {duration_text(left)} left")
        key = (step.build, step.threads, step.n)
        # A DRAM run times the sweep only up to its first intensity that
        # DRAM certainly feeds at COMPUTE_BOUND_MARGIN times the build's
        # roof (sweep_top), once the runs so far say so, and from then on at
        # the same top in every round, so that each kernel it times has all
        # those rounds. The time model counts it as a run without the
        # sweep: what the sweep's cheaper kernels add lies well within a
        # limit's margin, and the whole sweep's record stays its own.
        note = cut.get(key)
        top = sweep_top(docs, step.build, step.n, step.threads) if note is None and step.sweep and not launcher \
            else None
        if top is not None:
            when = "in every round" if round_number == 1 else f"from round {round_number} on"
            note = cut[key] = {"build": step.build, "threads": step.threads, "n": step.n, "sweep": True,
                               "only_the_sweep": True, "sweep_most_flops": top[0], "reason": f"{top[1]}; {when}"}
            took_of.get(key, []).clear()
            if left_out is not None:
                left_out.append(note)
        most = note["sweep_most_flops"] if note else None
        whole_sweep = step.sweep and most is None
        started = time.monotonic()
        limit = run_timeout or model.limit(step.build, step.threads, 8 * step.n, whole_sweep)
        text, doc = run_program(programs[step.build], step.n, samples, min_time, step.threads, limit, step.build,
                                step.sweep, launcher, pinning, most)
        took = time.monotonic() - started
        model.record(step.build, step.threads, 8 * step.n, took, whole_sweep)
        seconds.append(round(took, 4))
        team = doc["run"]["threads"]
        if team != step.threads and (step.threads, team) not in smaller_teams:
            smaller_teams.add((step.threads, team))
            progress.note(f"asked for {threads_text(step.threads)}, the OpenMP runtime started {team} "
                          f"(OMP_THREAD_LIMIT?); its results count as {threads_text(team)}")
        raw.append(text)
        docs.append(doc)
        rounds_of.append(round_number)
        made.setdefault(key, []).append(doc)
        took_of.setdefault(key, []).append(took)

    def predict(steps: Sequence[Plan], times: int = 1) -> float:
        return times * sum(model.predict(p.build, p.threads, 8 * p.n, p.sweep) for p in steps)

    first = _first_round_order(plan, machine, rng)
    for index, step in enumerate(first):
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
        active.append(step)
        run(step, 1, f"run {index + 1} of {len(first)}", predict(first[index:]) + predict(active))
    first_seconds = sum(seconds)
    # Each run of the first round was judged on what the runs before it had
    # measured, and a sweep was made where nothing had yet measured what its
    # level feeds (its build came first in the level's shuffled band). With
    # the whole first round known, the later rounds leave out each sweep
    # that the first would have left out, had it known; the run itself goes
    # on without it, and the first round's sweep results are left out of
    # the figures (rounds.merge_point), which no figure of one round enters.
    if not launcher:
        for index, step in enumerate(active):
            key = (step.build, step.threads, step.n)
            reason = (sweep_left_out(_known_by_then(docs, made[key][0]), step.build, step.n, step.threads)
                      if step.sweep else None)
            if reason:
                active[index] = step._replace(sweep=False)
                # What the point costs from now on: its runs without the sweep.
                took_of[key].clear()
                # A sweep the first round cut short and the later rounds
                # leave out: one note, with the first round's top.
                note = cut.pop(key, None)
                if left_out is not None:
                    if note is not None:
                        left_out.remove(note)
                    left_out.append({"build": step.build, "threads": step.threads, "n": step.n, "sweep": True,
                                     "only_the_sweep": True, "made_in_first_round": True,
                                     **({"sweep_most_flops": note["sweep_most_flops"]} if note else {}),
                                     "reason": f"{reason}; made in the first round only, before the level was "
                                               f"measured, and kept in results.json only"})
    # The rounds after MIN_ROUNDS share what budget_rounds leaves beyond
    # them, counted in rounds as long as the cheaper of the first two: the
    # first may have made sweeps that the later ones leave out.
    budget = (budget_rounds - MIN_ROUNDS) * first_seconds
    second_seconds = None
    spent_before_extra = None
    exhausted = 0
    round_number = 2
    while active and round_number <= MAX_ROUNDS:
        if round_number <= MIN_ROUNDS:
            todo = list(active)
        else:
            judged = [(point_settled(made[(p.build, p.threads, p.n)]), p) for p in active]
            todo = [p for (done, worst), p in sorted(judged, key=lambda j: -j[0][1]) if not done]
            if not todo:
                break
            # The most disagreeing points first, as many as the budget
            # holds; then their order in the round is shuffled.
            if spent_before_extra is None:
                spent_before_extra = sum(seconds)
            room, chosen = budget - (sum(seconds) - spent_before_extra), []
            for p in todo:
                # What the point's own runs took so far.
                cost = statistics.mean(took_of[(p.build, p.threads, p.n)])
                if cost <= room:
                    chosen.append(p)
                    room -= cost
            exhausted = len(todo) - len(chosen)
            todo = chosen
            if not todo:
                break
        rng.shuffle(todo)
        for index, step in enumerate(todo):
            run(step, round_number, f"run {index + 1} of {len(todo)}", predict(todo[index:]))
        if round_number == MIN_ROUNDS:
            second_seconds = sum(seconds) - first_seconds
            budget = (budget_rounds - MIN_ROUNDS) * min(first_seconds, second_seconds)
        round_number += 1
    progress.clear()
    settled = sum(point_settled(runs)[0] for runs in made.values())
    facts = {"rule": RULE, "agree": AGREE, "min_rounds": MIN_ROUNDS, "max_rounds": MAX_ROUNDS,
             "samples_per_round": samples, "min_time_s": min_time, "budget_rounds": budget_rounds,
             "first_round_seconds": round(first_seconds, 2),
             "second_round_seconds": None if second_seconds is None else round(second_seconds, 2),
             "extra_rounds_budget_seconds": round(budget, 2),
             "rounds_run": max(rounds_of, default=0), "points": len(made), "points_settled": settled,
             "points_left_unsettled_by_the_budget": exhausted,
             "runs_per_round": [rounds_of.count(r) for r in range(1, max(rounds_of, default=0) + 1)]}
    return Swept(raw, docs, seconds, rounds_of, facts)
