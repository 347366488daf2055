#!/usr/bin/env python3
"""What the default report costs, and where the time goes.

    bench/report_cost.py [--runs N] [--baseline-tool FILE] [--clean-build] [-- report options]

Runs tools/roofline-report as a user does (its default sweep unless report
options follow `--`) N times into a scratch folder and prints, per run, the
wall time and how it splits:

  building     finding or building the programs (a no-op build when the
               programs are there; --clean-build also times a build of the
               programs from nothing into a scratch folder, at -j6)
  calibration  each kernel's untimed call and the calls that find its calls
               per sample k (1 + 2 + ... + k = 2k - 1 calls), from the
               documents' per-call times
  samples      the timed samples (samples x k calls)
  other        the rest of each program run: process start, allocation and
               the warm-up's page faults, the clock measurements

and per build and per memory level. It also prints the noisy results.

--baseline-tool FILE names another version of the tool (for example an
earlier one, `git show REV:tools/roofline-report > FILE`), run on the same
programs with its own defaults. Each round then runs it and this tool one
after the other, and the ratio of their wall times and noisy counts is
taken within the round, so that a shared machine's drift moves both alike;
the medians over the rounds are printed at the end. --no-sweep-too runs
this tool a second time in each round with --no-sweep, for the cost of the
intensity sweep alone. Noisy results are counted apart for the five
kernels (which every version times) and for the sweep's kernels; and the
five kernels' best GFLOP/s of this tool are compared, size by size, with
the baseline's, apart for the runs that carried the sweep (with their
shorter samples) and for the others, whose spread is the noise the first
is judged against. It prints figures; it passes or fails nothing. The
load average is printed beside each run.
"""

import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tools"))
sys.dont_write_bytecode = True

from roofline_report.analysis.levels import level_of, memory_levels, working_set_bytes  # noqa: E402
from roofline_report.units import duration_text  # noqa: E402


def split(docs, run_seconds):
    """Seconds of calibration, samples and other per run."""
    rows = []
    for doc, wall in zip(docs, run_seconds):
        calibration = samples = 0.0
        for result in doc["results"]:
            call = result["seconds_median"]
            k = result["calls_per_sample"]
            calibration += call * (1 + 2 * k - 1)
            samples += call * k * result["samples"]
        rows.append({"build": doc["profile"]["name"], "threads": doc["run"]["threads"], "wall": wall,
                     "calibration": calibration, "samples": samples,
                     "other": max(0.0, wall - calibration - samples), "doc": doc})
    return rows


def level_name(doc):
    levels = memory_levels(doc["machine"], doc["run"]["threads"])
    if not levels:
        return "?"
    # Where the one-array kernels' working set lies.
    return level_of(working_set_bytes(doc, doc["results"][0]), levels) or "between"


def table(title, groups):
    print(f"  {title:<14} {'runs':>5} {'wall s':>8} {'calibr. s':>9} {'samples s':>9} {'other s':>8}")
    for name, rows in groups.items():
        print(f"  {name:<14} {len(rows):>5} {sum(r['wall'] for r in rows):8.1f} "
              f"{sum(r['calibration'] for r in rows):9.1f} {sum(r['samples'] for r in rows):9.1f} "
              f"{sum(r['other'] for r in rows):8.1f}")


def clean_build():
    scratch = Path(tempfile.mkdtemp(prefix="roofline-build-"))
    try:
        started = time.monotonic()
        subprocess.run(["cmake", "-S", str(ROOT), "-B", str(scratch), "-DCMAKE_BUILD_TYPE=Release",
                        "-DBUILD_TESTING=OFF"], check=True, stdout=subprocess.DEVNULL)
        subprocess.run(["cmake", "--build", str(scratch), "-j6"], check=True, stdout=subprocess.DEVNULL)
        return time.monotonic() - started
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


def make_report(tool, arguments):
    """Runs one report into a scratch folder: wall seconds, documents, sweep facts, load before."""
    scratch = Path(tempfile.mkdtemp(prefix="roofline-report-cost-"))
    try:
        load = os.getloadavg()[0]
        started = time.monotonic()
        done = subprocess.run([sys.executable, str(tool), "--out", str(scratch / "report"), *arguments],
                              stdin=subprocess.DEVNULL, capture_output=True, text=True)
        wall = time.monotonic() - started
        if done.returncode != 0:
            sys.exit(f"{tool} failed ({done.returncode}):\n{done.stderr}")
        docs = json.loads((scratch / "report" / "results.json").read_text())
        ceilings = json.loads((scratch / "report" / "ceilings.json").read_text())
        return wall, docs, ceilings["sweep"], load
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


def is_sweep(result):
    return result.get("bound") == "either"


def noisy_count(docs, sweep=False):
    """Noisy results of the five kernels, or of the sweep's with sweep=True."""
    return sum(1 for d in docs for r in d["results"] if r.get("noisy") and is_sweep(r) == sweep)


def carries_sweep(doc):
    return any(is_sweep(r) for r in doc["results"])


def best_ratios(docs, baseline):
    """This tool's best GFLOP/s of the five kernels over the baseline's at
    the same build, size and thread count: (ratios at the runs that carried
    the sweep, ratios at the others)."""
    before = {(d["profile"]["name"], d["run"]["n"], d["run"]["threads"], r["kernel"]): r["gflops_best"]
              for d in baseline for r in d["results"] if not is_sweep(r)}
    swept, plain = [], []
    for doc in docs:
        for r in doc["results"]:
            key = (doc["profile"]["name"], doc["run"]["n"], doc["run"]["threads"], r["kernel"])
            if not is_sweep(r) and before.get(key) and r["gflops_best"]:
                (swept if carries_sweep(doc) else plain).append(r["gflops_best"] / before[key])
    return swept, plain


def spread_text(ratios):
    if not ratios:
        return "none"
    ordered = sorted(ratios)
    tenth, ninetieth = ordered[len(ordered) // 10], ordered[(9 * len(ordered)) // 10 - (len(ordered) % 10 == 0)]
    return (f"{len(ratios)} results, median {statistics.median(ratios):.3f}, 10th to 90th percentile "
            f"{tenth:.3f} to {ninetieth:.3f}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--runs", type=int, default=1, help="rounds (default 1)")
    parser.add_argument("--baseline-tool", type=Path, default=None,
                        help="another version of tools/roofline-report to run beside this one in each round")
    parser.add_argument("--clean-build", action="store_true", help="also time a build from nothing")
    parser.add_argument("--no-sweep-too", action="store_true",
                        help="also run this tool with --no-sweep in each round")
    parser.add_argument("report_options", nargs="*", help="options for roofline-report, after --")
    options = parser.parse_args()

    with open("/proc/cpuinfo") as cpuinfo:
        model = next((line.split(":", 1)[1].strip() for line in cpuinfo if line.startswith("model name")), "?")
    print(f"processor: {model}, {os.cpu_count()} CPUs")
    if options.clean_build:
        print(f"building the programs from nothing (-j6): {clean_build():.1f} s")
    walls, ratios, baseline_walls, no_sweep_walls = [], [], [], []
    for index in range(options.runs):
        if options.no_sweep_too:
            wall1, docs1, _, load1 = make_report(ROOT / "tools" / "roofline-report", ["--no-sweep",
                                                                                     *options.report_options])
            no_sweep_walls.append(wall1)
            print(f"\nround {index + 1}, this tool with --no-sweep: {wall1:.1f} s wall, load average {load1:.2f} "
                  f"before; {len(docs1)} runs; {noisy_count(docs1)} of {sum(len(d['results']) for d in docs1)} "
                  f"results noisy")
        if options.baseline_tool:
            wall0, docs0, sweep0, load0 = make_report(options.baseline_tool, ["--bin-dir", str(ROOT / "build" / "release"),
                                                                             *options.report_options])
            baseline_walls.append(wall0)
            print(f"\nround {index + 1}, baseline {options.baseline_tool.name}: {wall0:.1f} s wall, load average "
                  f"{load0:.2f} before; builds {', '.join(sweep0['builds'])}; {len(docs0)} runs; "
                  f"{noisy_count(docs0)} of {sum(len(d['results']) for d in docs0)} results noisy")
        wall, docs, sweep, load = make_report(ROOT / "tools" / "roofline-report", options.report_options)
        rows = split(docs, sweep["run_seconds"])
        results = sum(len(d["results"]) for d in docs)
        walls.append(wall)
        plain_results = sum(1 for d in docs for r in d["results"] if not is_sweep(r))
        print(f"\nround {index + 1}, this tool: {duration_text(wall)} ({wall:.1f} s) wall, load average {load:.2f} "
              f"before, {os.getloadavg()[0]:.2f} after; builds {', '.join(sweep['builds'])}; "
              f"{len(docs)} runs; {noisy_count(docs)} of {plain_results} results of the five kernels noisy, "
              f"{noisy_count(docs, True)} of {results - plain_results} of the sweep's")
        swept_runs = [(d, t) for d, t in zip(docs, sweep["run_seconds"]) if carries_sweep(d)]
        if swept_runs:
            notes = (sweep.get("intensity_sweep") or {}).get("left_out") or []
            cut = sum(1 for e in notes if e.get("sweep_most_flops") and not e.get("made_in_first_round"))
            print(f"  runs with the intensity sweep: {len(swept_runs)}, {sum(t for _, t in swept_runs):.1f} s; "
                  f"sweeps left out: {len(notes) - cut}; DRAM sweeps cut short: {cut}")
        if options.baseline_tool:
            ratios.append((wall / wall0, noisy_count(docs), noisy_count(docs0)))
            print(f"  this round: wall time {wall / wall0:.3f} x the baseline's; noisy results of the five "
                  f"kernels {noisy_count(docs)} against {noisy_count(docs0)}")
            swept, plain = best_ratios(docs, docs0)
            print(f"  best GFLOP/s of the five kernels, this tool over the baseline, at the runs with the sweep: "
                  f"{spread_text(swept)}")
            print(f"  and at the other runs: {spread_text(plain)}")
        rounds = sweep.get("rounds")
        if rounds:
            print(f"  rounds: {rounds['rounds_run']} ({', '.join(map(str, rounds['runs_per_round']))} runs); "
                  f"{rounds['points_settled']} of {rounds['points']} points settled")
        else:
            print(f"  runs with noisy results run once more: {sweep.get('runs_retried', 0)}")
        print(f"  building (or finding) the programs: {sweep.get('seconds_building', 0):.1f} s; "
              f"the runs: {sum(sweep['run_seconds']):.1f} s; the rest (probe, report): "
              f"{wall - sweep.get('seconds_building', 0) - sum(sweep['run_seconds']):.1f} s")
        by_build, by_level = {}, {}
        for row in rows:
            by_build.setdefault(f"{row['build']}, {row['threads']}t", []).append(row)
            by_level.setdefault(f"{level_name(row['doc'])}, {row['threads']}t", []).append(row)
        table("build", by_build)
        table("level", by_level)
        table("all", {"": rows})
    print(f"\nmedian wall time of {len(walls)} report{'s' if len(walls) != 1 else ''}: "
          f"{statistics.median(walls):.1f} s (from {min(walls):.1f} to {max(walls):.1f})")
    if no_sweep_walls:
        print(f"with --no-sweep: median {statistics.median(no_sweep_walls):.1f} s; the sweep's median cost "
              f"{statistics.median(w - w1 for w, w1 in zip(walls, no_sweep_walls)):.1f} s within a round")
    if ratios:
        print(f"baseline: median {statistics.median(baseline_walls):.1f} s; median ratio within a round "
              f"{statistics.median(r[0] for r in ratios):.3f}; noisy results, median "
              f"{statistics.median(r[1] for r in ratios)} against {statistics.median(r[2] for r in ratios)}")


if __name__ == "__main__":
    main()
