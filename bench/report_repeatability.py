#!/usr/bin/env python3
"""How far default reports made one after the other agree.

    bench/report_repeatability.py [--reports N] [--keep DIR] [-- report options]

Runs tools/roofline-report (its default sweep unless report options follow
`--`) N times (default 3) into scratch folders, one after the other (with
--keep, into DIR/report-1 and so on, kept for a later look), and prints,
with the processor and the load average beside each report:

  - every bandwidth and compute ceiling, traced roof and ridge of the N
    reports side by side, with each one's largest distance from their
    median (the table `roofline-report --repeat N` prints), and how many
    lie within ± 5 % (ceilings) and ± 25 % (ridges); beside them each
    build's clock in each report and the ceilings at it per cycle;
  - inside each memory level's band, the steps between neighbouring sizes
    of each build's "1/16 simple" and "8 fuseaware" figures, and how many
    jump by more than 15 %;
  - per build, how far its "8 fuseaware" figures at sizes up to L3 lie
    from their median;
  - the share of results whose rounds did not settle (noisy);
  - before each report, how steadily the host served the report's CPU in a
    2 s probe (bench/host_quiet.py): on a virtual machine the load average
    says nothing of the host's other guests.

It prints figures; it passes or fails nothing.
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

from roofline_report.analysis import repeat  # noqa: E402
from roofline_report.analysis.levels import level_of, memory_levels, working_set_bytes  # noqa: E402
from roofline_report.analysis.rounds import merge_rounds  # noqa: E402

import host_quiet  # noqa: E402

STEP_KERNELS = ("1/16 simple", "8 fuseaware")
JUMP = 0.15
FLAT_KERNEL, FLAT_LEVELS, FLAT_TARGET = "8 fuseaware", ("L1", "L2", "L3"), 0.05


def make_report(arguments, keep=None):
    scratch = keep or Path(tempfile.mkdtemp(prefix="roofline-repeat-"))
    scratch.mkdir(parents=True, exist_ok=True)
    try:
        load = os.getloadavg()[0]
        started = time.monotonic()
        done = subprocess.run([sys.executable, str(ROOT / "tools" / "roofline-report"), "--out",
                               str(scratch / "report"), *arguments], stdin=subprocess.DEVNULL,
                              capture_output=True, text=True)
        wall = time.monotonic() - started
        if done.returncode != 0:
            sys.exit(f"roofline-report failed ({done.returncode}):\n{done.stderr}")
        ceilings = json.loads((scratch / "report" / "ceilings.json").read_text())
        runs = json.loads((scratch / "report" / "results.json").read_text())
        return wall, load, ceilings, merge_rounds(runs, ceilings["sweep"]["builds"])
    finally:
        if keep is None:
            shutil.rmtree(scratch, ignore_errors=True)


def placed(points):
    """(build, threads, label) -> [(n, level, figure)] by size."""
    out = {}
    for doc in points:
        levels = memory_levels(doc["machine"], doc["run"]["threads"])
        for r in doc["results"]:
            level = level_of(working_set_bytes(doc, r), levels) if levels else None
            out.setdefault((doc["profile"]["name"], doc["run"]["threads"], r["label"]), []).append(
                (doc["run"]["n"], level, r["gflops_best"]))
    for rows in out.values():
        rows.sort()
    return out


def steps(points):
    """Each step between neighbouring sizes of one band: (jumped, ratio)."""
    found = []
    for (build, threads, label), rows in placed(points).items():
        if label not in STEP_KERNELS:
            continue
        for (n0, l0, g0), (n1, l1, g1) in zip(rows, rows[1:]):
            if l0 is not None and l0 == l1 and g0 and g1:
                ratio = max(g0, g1) / min(g0, g1)
                found.append((ratio > 1 + JUMP, ratio, build, label, l0))
    return found


def flatness(points):
    """Per build, the largest distance of its FLAT_KERNEL figures up to L3
    from their median."""
    out = {}
    for (build, threads, label), rows in placed(points).items():
        figures = [g for _, level, g in rows if level in FLAT_LEVELS and g]
        if label == FLAT_KERNEL and threads == 1 and figures:
            median = statistics.median(figures)
            out[build] = max(abs(g / median - 1) for g in figures)
    return out


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--reports", type=int, default=3)
    parser.add_argument("--keep", type=Path, help="keep report N in KEEP/report-N")
    parser.add_argument("report_options", nargs="*")
    options = parser.parse_args()
    with open("/proc/cpuinfo") as cpuinfo:
        model = next((line.split(":", 1)[1].strip() for line in cpuinfo if line.startswith("model name")), "?")
    print(f"processor: {model}, {os.cpu_count()} CPUs; this process may run on "
          f"{len(os.sched_getaffinity(0))} of them")
    reports = []
    cpu = report_cpu(options.report_options)
    with tempfile.TemporaryDirectory() as scratch:
        probe = host_quiet.build(scratch)
        for index in range(options.reports):
            if cpu is None:
                print(f"before report {index + 1}: no host check, the report's --cpu is not a CPU number")
            else:
                print(f"before report {index + 1}, {host_quiet.describe(cpu, host_quiet.probe(probe, cpu, 2.0))}",
                      flush=True)
            keep = options.keep / f"report-{index + 1}" if options.keep else None
            reports.append(report_line(index, options.report_options, keep))
    print()
    print(repeat.table(repeat.compare([c for c, _ in reports]), len(reports)), end="")


def report_cpu(report_options):
    """The CPU the report's one-thread runs go to: its --cpu N (or --cpu=N),
    else the first CPU of the mask; None where --cpu is no number, which
    the report itself refuses."""
    for at, option in enumerate(report_options):
        value = option[len("--cpu="):] if option.startswith("--cpu=") else (
            report_options[at + 1] if option == "--cpu" and at + 1 < len(report_options) else None)
        if value is not None:
            return int(value) if value.isdigit() else None
    return min(os.sched_getaffinity(0))


def report_line(index, report_options, keep):
    """Make report index + 1, print its line, and return its ceilings and points."""
    wall, load, ceilings, points = make_report(report_options, keep)
    rounds = ceilings["sweep"]["rounds"]
    results = sum(g["results"] for g in ceilings["groups"])
    noisy = sum(g["noisy_results"] for g in ceilings["groups"])
    jumps = steps(points)
    print(f"report {index + 1}: {wall:.1f} s wall, load average {load:.2f} before, {os.getloadavg()[0]:.2f} "
          f"after; {ceilings['sweep']['runs']} runs of {rounds['points']} points in {rounds['rounds_run']} rounds "
          f"({', '.join(map(str, rounds['runs_per_round']))}); {noisy} of {results} results noisy "
          f"({100 * noisy / max(results, 1):.1f} %); steps inside a band jumping by more than "
          f"{100 * JUMP:g} %: {sum(j[0] for j in jumps)} of {len(jumps)}")
    flat = flatness(points)
    print(f"  {FLAT_KERNEL} up to L3, largest distance from the build's median: " +
          ", ".join(f"{b} {100 * v:.1f} %" for b, v in flat.items()))
    worst = sorted((j for j in jumps if j[0]), key=lambda j: -j[1])[:5]
    if worst:
        print("  largest jumps: " + "; ".join(f"{b} {label} in {level} x{ratio:.2f}"
                                               for _, ratio, b, label, level in worst))
    return ceilings, points


if __name__ == "__main__":
    main()
