#!/usr/bin/env python3
"""What roofline-report place costs: 1, 100 and 1000 points placed on one
report, as a user runs it (a whole process, the page and placed.json
written through the report's swap), in interleaved rounds.

    bench/place_cost.py --from REPORT_DIR [--rounds N]

Each round runs the three sizes one after the other, so that a shared
machine's drift moves them alike; the medians and spreads over the rounds,
the per-point cost ((1000 points - 1 point) / 999) and the 100 points'
time against the 2 s the placement is to stay well under are printed. It
prints figures; it passes or fails nothing. The load average is printed
beside the figures.
"""

import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

TOOL = Path(__file__).resolve().parent.parent / "tools" / "roofline-report"
SIZES = (1, 100, 1000)
BUDGET_S = 2.0


def points_file(path: Path, count: int):
    rows = ["name,flops,bytes,seconds,level"]
    for i in range(count):
        intensity = 2.0 ** ((i % 40) / 4 - 5)
        rows.append(f'"kernel {i}, a name of some length",{intensity * 1e9:.6g},1e9,{0.01 + 0.001 * (i % 13)},'
                    f"{('L1', 'L2', 'L3', 'DRAM')[i % 4]}")
    path.write_text("\n".join(rows) + "\n")


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--from", dest="report", required=True, type=Path)
    parser.add_argument("--rounds", type=int, default=7)
    options = parser.parse_args()
    times = {n: [] for n in SIZES}
    with tempfile.TemporaryDirectory() as scratch:
        here = Path(scratch)
        for n in SIZES:
            points_file(here / f"p{n}.csv", n)
        for _ in range(options.rounds):
            for n in SIZES:
                started = time.perf_counter()
                done = subprocess.run([sys.executable, str(TOOL), "place", str(here / f"p{n}.csv"), "--from",
                                       str(options.report), "--out", str(here / f"out{n}")],
                                      capture_output=True, text=True)
                times[n].append(time.perf_counter() - started)
                if done.returncode != 0:
                    sys.stderr.write(done.stderr)
                    return 1
    print(f"roofline-report place, {options.rounds} interleaved rounds, load average "
          f"{os.getloadavg()[0]:.1f} on {os.cpu_count()} CPUs")
    medians = {}
    for n in SIZES:
        medians[n] = statistics.median(times[n])
        print(f"  {n:5d} points: median {medians[n]:.3f} s, min {min(times[n]):.3f} s, max {max(times[n]):.3f} s")
    per_point = (medians[1000] - medians[1]) / 999
    print(f"  per point: {1e3 * per_point:.3f} ms; 100 points / 1 point: {medians[100] / medians[1]:.2f}; "
          f"100 points / {BUDGET_S:g} s budget: {medians[100] / BUDGET_S:.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
