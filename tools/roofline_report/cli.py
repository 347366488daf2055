"""The command line: options, the run from start to end, and the exit status."""

import argparse
import datetime
import errno
import json
import os
import shlex
import shutil
import signal
import sys
import time
import traceback
from pathlib import Path
from typing import Optional, Sequence

from . import subcommands
from .analysis import repeat
from .running import placement
from .analysis.cluster_ceilings import derive_cluster
from .formats.document import safe_text
from .errors import Interrupted, RunError, UsageError
from .running.installation import Home, check_installed_programs, check_versions, locate
from .running.launcher import parse_launcher, rank_team, ranks_per_node
from .output.out_folder import ENDING_SIGNALS, OutFolder
from .running.process import defer_while_starting
from .running.plan import (DEFAULT_MIN_TIME, DEFAULT_SAMPLES, MIN_TIME_RANGE, QUICK_MIN_TIME, QUICK_SAMPLES, Plan,
                           TimeModel, core_count, default_sizes, fitting, memory_limit_bytes, quick_sizes)
from .analysis.rounds import MAX_ROUNDS, MIN_ROUNDS
from .report import REPORT_FILES, checked_out, report_bytes, summary, write_report
from .running.runner import PROG, Progress, find_programs, is_busy, load_average, probe, run_size_sweep
from .analysis.covered import left_out_lines
from .analysis.intensity_plan import on_whole_passes, planned_sweep, second_sweep_sizes, sweep_sizes
from .units import duration_text, format_bytes, parse_count, parse_seconds, parse_sizes, threads_text


# The longest sweep the tool sets out on, as predicted: a day. A longer one
# comes from a slip of --samples or --min-time, not from a plan.
LONGEST_PLAN_S = 24 * 3600.0


class Parser(argparse.ArgumentParser):
    def error(self, message):
        raise UsageError(message)


class VersionAction(argparse.Action):
    """--version: the text as it is (argparse's own action would reflow its
    lines), on standard output, exit status 0 as for --help."""

    def __call__(self, parser, namespace, values, option_string=None):
        sys.stdout.write(self.default)
        sys.stdout.flush()
        parser.exit(0)


def parse_arguments(argv: Sequence[str], home: Home) -> argparse.Namespace:
    parser = Parser(
        prog=PROG,
        description="Sweeps the roofline programs over array sizes from L1-resident to far beyond the "
                    "last-level cache, derives bandwidth and compute ceilings and draws roofline charts.",
        epilog="Sizes: a bare number is an element count (doubles per array); a number with B, KiB, MiB or "
               "GiB is the bytes of one array, e.g. --sizes 4KiB,1MiB,64MiB. The default sweep runs from "
               "2 KiB per array to at least 4 times the largest cache the run's threads hold and at least 64 MiB, "
               "in steps of 2 "
               "and of the square root of 2 around each cache size. With --threads all, sizes are per thread: "
               "a team's run has that many elements per thread in each array. The run at one size in each "
               "memory level's band also times the intensity sweep (the programs' --sweep), which traces each "
               "build's roof; a level's sweep, and a run past L1, is left out where what that level was "
               "measured to feed is more than twice what the build's kernels reached so far, so that they "
               "would only repeat their figures. Every point is run in interleaved rounds, each round visiting "
               "the points in a shuffled order, at least two, more for points whose rounds disagree; a point's "
               "figure is the median of its agreeing rounds (docs/repeatability.md). The report is built beside "
               "--out, "
               "flushed and read back, then swapped in in one step: --out holds the old report or the "
               "new one, never neither, and a run that fails or is stopped leaves the old one as it was. "
               "Exit status: 0 done; 1 a run, a program's output, or writing the report failed (or another "
               "run holds --out, or files were put in it during the sweep); 2 a bad command line (an --out that "
               "is not a report folder of this tool, or is the current folder, or a sweep predicted to take more "
               "than a day); 130 interrupted "
               "(SIGINT), 143 for SIGTERM, 129 for SIGHUP. "
               "Two subcommands read saved reports and run no program: \"roofline-report place POINTS --from "
               "REPORT_DIR [--out DIR]\" places your own kernels on a report's roofline, \"roofline-report "
               "compare A B [--out DIR]\" sets two reports side by side; see roofline-report place --help and "
               "roofline-report compare --help.")
    parser.add_argument("--version", action=VersionAction, nargs=0, default=home.describe(),
                        help="print the version and where the programs are, and exit")
    parser.add_argument("--bin-dir", type=Path, default=None,
                        help="folder of the roofline_<build> programs (default: installed, the folder they were "
                             "installed to; in a source tree, build/release of the repository, built first when "
                             "missing)")
    parser.add_argument("--builds", default=None,
                        help="comma-separated builds to sweep (default: every build of the programs' "
                             "roofline_builds.json that this processor can run)")
    parser.add_argument("--sizes", default=None, help="comma-separated array sizes instead of the default sweep")
    parser.add_argument("--threads", choices=("1", "all"), default="1",
                        help="1: one thread (default); all: one thread, then one per core")
    parser.add_argument("--quick", action="store_true",
                        help=f"a few sizes, one or two per memory level, {QUICK_SAMPLES} samples of at least "
                             f"{QUICK_MIN_TIME} s: under 30 seconds")
    parser.add_argument("--samples", default=None,
                        help=f"samples per kernel in each round's run (default {DEFAULT_SAMPLES}, {QUICK_SAMPLES} with --quick)")
    parser.add_argument("--min-time", default=None,
                        help=f"shortest sample in decimal seconds (default {DEFAULT_MIN_TIME}, {QUICK_MIN_TIME} "
                             f"with --quick)")
    parser.add_argument("--run-timeout", default=None, metavar="SECONDS",
                        help=f"time limit of each program run (default: {TimeModel.LIMIT_FACTOR} times the run's "
                             f"predicted duration plus {TimeModel.LIMIT_SLACK_S:g} s, at most a week); a run past "
                             f"it is killed "
                             f"with its process group and the sweep stops, exit status 1, the old report kept")
    parser.add_argument("--no-sweep", dest="sweep", action="store_false",
                        help="leave out the intensity sweep (2 to 256 FLOPs per element, timed with --sweep at "
                             "one size in each memory level's band): only the five kernels, no traced roof")
    parser.add_argument("--cpu", default=None, metavar="N",
                        help="the CPU every one-thread run is pinned to (default: the first CPU of the report's "
                             "own affinity mask, so that taskset chooses); teams run with OMP_PLACES=cores "
                             "OMP_PROC_BIND=close unless those are set")
    parser.add_argument("--repeat", default="1", metavar="N",
                        help="make the report N times, one after the other, into --out (the last one stays), and "
                             "print how far each ceiling and ridge of the N reports lies from their median, with "
                             "each build's clock in each report and the ceilings at it per cycle")
    parser.add_argument("--out", type=Path, default=Path("roofline-report"),
                        help="report directory (default: roofline-report)")
    parser.add_argument("--launcher", default=None, metavar="CMD",
                        help="run every point of the sweep as CMD roofline_mpi_<build> ..., e.g. \"mpirun -np 8\" "
                             "or \"srun -N 2 --ntasks-per-node=4\" (split into words, never run by a shell); -s "
                             "and --threads are per rank, the sizes are planned for the most ranks on a node, "
                             "and the page adds per-node ceilings and the aggregate roof. --threads all then "
                             "runs one thread per rank, then a node's cores shared evenly among its ranks "
                             "(bind the ranks so that their teams fit: docs/report.md, On a cluster)")
    options = parser.parse_args(argv)

    if options.builds is not None:
        builds = [b.strip() for b in options.builds.split(",") if b.strip()]
        if not builds:
            raise UsageError("--builds: the list is empty")
        options.builds = list(dict.fromkeys(builds))
    options.repeat = parse_count("--repeat", options.repeat, 1, 100)
    options.sizes = parse_sizes(options.sizes) if options.sizes is not None else None
    options.launcher = parse_launcher(options.launcher) if options.launcher is not None else []
    if options.samples is None:
        options.samples = QUICK_SAMPLES if options.quick else DEFAULT_SAMPLES
    else:
        options.samples = parse_count("--samples", options.samples, 1, 2147483647)
    if options.min_time is None:
        options.min_time = QUICK_MIN_TIME if options.quick else DEFAULT_MIN_TIME
    else:
        options.min_time = parse_seconds("--min-time", options.min_time, *MIN_TIME_RANGE)
    if options.run_timeout is not None:
        options.run_timeout = parse_seconds("--run-timeout", options.run_timeout, 0.001,
                                            TimeModel.LIMIT_MAX_S)
    try:
        options.default_bin = options.bin_dir is None or options.bin_dir.resolve() == home.bin_dir.resolve()
        # An installed copy has no source tree to build in.
        options.may_build = options.default_bin and not home.installed
        options.bin_dir = (options.bin_dir or home.bin_dir).resolve()
        options.out = options.out.absolute()
    except FileNotFoundError:
        raise UsageError("the current folder has been removed, so a relative --out or --bin-dir names "
                         "nothing; give them as absolute paths")
    if options.bin_dir.exists() and not options.bin_dir.is_dir():
        raise UsageError(f"--bin-dir {options.bin_dir}: is a file, not a directory")
    options.out = checked_out(options.out)
    options.pinning = placement.choose(options.cpu, options.launcher)
    return options


def main(argv: Sequence[str]) -> int:
    progress = Progress()
    try:
        home = locate(Path(__file__).resolve().parent)
        if argv[:1] and argv[0] in subcommands.COMMANDS:
            return one_report(argv, None, home, progress)
        options = parse_arguments(argv, home)
    except UsageError as failure:
        return refused(failure, progress)
    except RunError as failure:
        progress.note(f"{failure}; {kept(None)}")
        return 1
    if options.repeat == 1:
        return one_report(argv, options, home, progress)
    reports = []
    for index in range(options.repeat):
        progress.note(f"report {index + 1} of {options.repeat}")
        status = one_report(argv, options, home, progress)
        if status != 0:
            return status
        try:
            reports.append(json.loads((options.out / "ceilings.json").read_text()))
        except (OSError, ValueError) as failure:
            progress.note(f"cannot read back {options.out / 'ceilings.json'}: {failure}")
            return 1
    return print_summary(repeat.table(repeat.compare(reports), len(reports)), options.out, progress)


def one_report(argv: Sequence[str], options: Optional[argparse.Namespace], home: Home, progress: Progress) -> int:
    """One report as the options say, or with None the place or compare
    subcommand that argv names, its summary printed; the exit status."""
    folder = out = None
    try:
        if options is None:
            options = subcommands.parse(argv)
            out = options.out
            return print_summary(options.command(options, progress), out, progress)
        out = options.out
        may_build = (options.may_build and home.repo is not None and (home.repo / "CMakePresets.json").is_file()
                     and shutil.which("cmake"))
        started = time.monotonic()
        installed_here = home.installed and options.default_bin
        if installed_here:
            check_installed_programs(home, options.builds, bool(options.launcher))
        programs, build_list = find_programs(options.bin_dir, options.builds, bool(may_build), home.repo, progress,
                                             mpi=bool(options.launcher),
                                             list_dir=home.build_list_dir if installed_here else None)
        if home.installed:
            check_versions(programs, home.version)
        built = time.monotonic()
        date = datetime.datetime.now().astimezone().strftime("%Y-%m-%d %H:%M %Z").strip()
        programs, skipped, machine = probe(programs, progress, options.run_timeout, options.launcher, options.pinning)
        # Under a launcher a size is planned for a node's ranks together,
        # as one team of all their threads.
        sharing = ranks_per_node(machine["launched_ranks"]) if options.launcher else 1
        # Read before the first run: afterwards it counts the sweep's own load.
        load = load_average()
        if is_busy(load):
            progress.note(f"the machine is busy (load average {load:.1f} on {os.cpu_count()} CPUs): rates will be "
                          f"low and uneven, and a team of threads waits for descheduled members")

        threads = [1]
        if options.threads == "all":
            cores = rank_team(machine, machine["launched_ranks"]) if options.launcher else core_count()
            if cores > 1:
                threads.append(cores)
            else:
                progress.note("one core only: --threads all runs one thread" +
                              (" per rank" if options.launcher else ""))
        limit = memory_limit_bytes()
        per_thread, left_out = {}, {}
        for count in threads:
            if options.sizes is not None:
                sizes, too_big = fitting(options.sizes, count * sharing, limit)
            elif options.quick:
                sizes, too_big = quick_sizes(machine, count * sharing, limit)
            else:
                sizes, too_big = default_sizes(machine, count * sharing, limit)
            if too_big:
                progress.note(f"leaving out {', '.join(format_bytes(8 * n) for n in too_big)} per array"
                              f"{' and thread' if count > 1 else ''} with {threads_text(count)}: three such arrays "
                              f"would take more than {format_bytes(limit)}, half the memory available")
            if not sizes:
                raise RunError("no size fits in memory")
            per_thread[count], left_out[count] = sizes, too_big
        swept, seconds_swept = {}, {}
        for t in threads:
            if not options.sweep:
                swept[t], seconds_swept[t] = {}, {}
            elif options.sizes is not None:
                # The sizes asked for are kept as they are.
                swept[t] = sweep_sizes(machine, t * sharing, per_thread[t])
                seconds_swept[t] = second_sweep_sizes(machine, t * sharing, per_thread[t], swept[t], move=False)
            else:
                per_thread[t], swept[t] = planned_sweep(machine, t * sharing, per_thread[t])
                seconds_swept[t] = second_sweep_sizes(machine, t * sharing, per_thread[t], swept[t])
                # The second size replaces the planned one it was moved from.
                originals = {n for n in per_thread[t] if on_whole_passes(n) in seconds_swept[t].values()
                             and n not in seconds_swept[t].values() and n not in swept[t].values()}
                per_thread[t] = sorted((set(per_thread[t]) - originals) | set(seconds_swept[t].values()))
        sweep_at = {t: set(swept[t].values()) | set(seconds_swept[t].values()) for t in threads}
        plan = [Plan(b, t, n * t, n in sweep_at[t]) for t in threads for b in programs for n in per_thread[t]]
        model = TimeModel(options.samples, options.min_time)
        estimate = MIN_ROUNDS * sum(model.predict(p.build, p.threads, 8 * p.n, p.sweep) for p in plan)
        if estimate > LONGEST_PLAN_S:
            raise UsageError(f"{len(plan)} point{'' if len(plan) == 1 else 's'} in {MIN_ROUNDS} rounds of "
                             f"{options.samples} samples of at least {options.min_time:g} s would take about "
                             f"{estimate / 3600:,.0f} hours, more than the day this tool sets out on; give fewer "
                             f"--samples, a shorter --min-time or fewer --sizes")

        folder = OutFolder(options.out, REPORT_FILES, progress.note)
        folder.open(report_bytes(MAX_ROUNDS * len(plan)))
        progress.info(f"{len(plan)} points planned, each in {MIN_ROUNDS} or more interleaved rounds ({sum(p.sweep for p in plan)} with the intensity sweep; "
                      f"{len(programs)} builds, "
                      f"{' and '.join(str(len(s)) for s in per_thread.values())} sizes, "
                      f"{threads_text(len(threads)).replace('thread', 'thread count')}), about {duration_text(estimate)}")

        not_run = []
        made = run_size_sweep(programs, plan, options.samples, options.min_time, progress, options.run_timeout,
                              not_run, options.launcher, options.pinning, machine)
        raw, docs = made.raw, made.docs
        report_left_out(not_run, progress)
        seconds = time.monotonic() - started
        sweep_facts = {"builds": list(programs), "skipped_builds": skipped, "threads": threads,
                       "build_list": [build_list[b] for b in build_list],
                       "sizes_n": [n for n in per_thread[1]],
                       "sizes_bytes_per_array": [8 * n for n in per_thread[1]],
                       "sizes_per_thread_n": {str(t): per_thread[t] for t in threads},
                       "samples": options.samples, "min_time_s": options.min_time,
                       "quick": options.quick, "runs": len(docs), "seconds": round(seconds, 1),
                       "seconds_building": round(built - started, 1), "run_seconds": made.seconds,
                       "run_rounds": made.rounds, "rounds": made.facts, "runs_retried": 0,
                       "placement": options.pinning.facts(),
                       "intensity_sweep": {"run": options.sweep,
                                           "sizes_per_thread_n": {str(t): swept[t] for t in threads},
                                           "second_sizes_per_thread_n": {str(t): seconds_swept[t] for t in threads},
                                           "left_out": [e for e in not_run if e["sweep"]]},
                       "runs_left_out": [e for e in not_run if not e["only_the_sweep"]],
                       "left_out_sizes_n": left_out[1], "load_average_before": load,
                       "load_average_after": load_average(),
                       "command": command_text([PROG, *argv]), "report_version": home.version}
        if options.launcher:
            sweep_facts["launcher"] = safe_text(options.launcher)
        cluster = derive_cluster(docs, safe_text(options.launcher))
        groups, files = folder.build(lambda directory: write_report(directory, raw, docs, sweep_facts, date,
                                                                    cluster))
        folder.commit()
        folder.close()
        return print_summary(summary(groups, machine, options.out, files, sweep_facts, cluster), options.out,
                             progress)
    except UsageError as failure:
        return refused(failure, progress)
    except RunError as failure:
        progress.note(f"{failure}; {kept(out)}")
        return 1
    except Interrupted as stop:
        name = signal.Signals(stop.signum).name
        if folder is not None and folder.committed:
            progress.note(f"{name}: stopped after the new report was put in place in {folder.out}")
        else:
            progress.note(f"stopped by {name}; {kept(out)}")
        return 128 + stop.signum
    except Exception as failure:
        # A fault of the tool itself: one line, where it happened.
        where = traceback.extract_tb(failure.__traceback__)[-1]
        progress.note(f"internal error: {type(failure).__name__}: {failure} (at {Path(where.filename).name} line "
                      f"{where.lineno}); {kept(out)}")
        return 1
    finally:
        if folder is not None:
            folder.close()


def refused(failure: UsageError, progress: Progress) -> int:
    """A bad command line: its one line, exit status 2."""
    progress.clear()
    progress.note(f"error: {failure}")
    return 2


def kept(out: Optional[Path]) -> str:
    """What a run that did not finish leaves in --out."""
    try:
        if out is not None and out.is_dir():
            return f"the previous report in {out} is kept as it was"
    except (OSError, ValueError):
        pass
    return "nothing written"


def command_text(argv: Sequence[str]) -> str:
    # Arguments that are not UTF-8 are shown with U+FFFD for their bad bytes,
    # and so are characters that the page cannot carry.
    return safe_text(" ".join(shlex.quote(a.encode("utf-8", "surrogateescape").decode("utf-8", "replace"))
                              for a in argv))


def print_summary(text: str, out: Path, progress: Progress) -> int:
    """The summary on standard output; exit status 1 when it cannot go
    there (closed, full, a pipe nobody reads), the report being written."""
    try:
        if sys.stdout is None:
            raise OSError(errno.EBADF, "closed")
        sys.stdout.write(text)
        sys.stdout.flush()
        return 0
    except (OSError, ValueError) as failure:
        reason = failure.strerror if isinstance(failure, OSError) and failure.strerror else str(failure)
        progress.note(f"the report is written to {out}, but its summary could not go to standard output: {reason}")
        # What is left in the buffer goes nowhere, rather than fail again at exit.
        try:
            devnull = os.open(os.devnull, os.O_WRONLY)
            os.dup2(devnull, sys.stdout.fileno())
        except (OSError, ValueError, AttributeError):
            pass
        return 1


_signalled = []


def _interrupt(signum, frame):
    # The first signal stops the run; later ones would only cut short the
    # removal of what it leaves, and are let pass.
    if not _signalled:
        _signalled.append(signum)
        if defer_while_starting(signum):
            return
        raise Interrupted(signum)


def report_left_out(left_out, progress: Progress):
    """A line for each build whose runs were left out, and for each sweep
    left out of a run that was made."""
    for line in left_out_lines([e for e in left_out if not e["only_the_sweep"]]):
        progress.note(line)
    for entry in left_out:
        if entry["only_the_sweep"]:
            progress.note(f"the {entry['build']} build at {format_bytes(8 * entry['n'] // entry['threads'])} per array, "
                          f"{threads_text(entry['threads'])}: intensity sweep {entry['reason']}")



def run():
    """The command: ends the process with main's exit status."""
    for signum in ENDING_SIGNALS:
        signal.signal(signum, _interrupt)
    if sys.stdout is not None:
        sys.stdout.reconfigure(errors="surrogateescape")
    try:
        try:
            status = main(sys.argv[1:])
        finally:
            # The status is settled: a signal from now on is held back until
            # the process ends, which discards it. As the interpreter shuts
            # down it puts the default handlers back, and a signal let
            # through then would end the tool by that signal instead.
            signal.pthread_sigmask(signal.SIG_BLOCK, ENDING_SIGNALS)
    except Interrupted as stop:
        # Delivered while a failed run was being cleaned up.
        Progress().note(f"stopped by {signal.Signals(stop.signum).name}")
        status = 128 + stop.signum
    sys.exit(status)
