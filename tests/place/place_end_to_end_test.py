#!/usr/bin/env python3
"""The examples of your own code placed end to end, as the README's
section "Your code on the roofline" does it: a quick report of one build
with one thread, the examples run under ROOFLINE_POINTS with one thread,
and roofline-report place on what they wrote.

    place_end_to_end_test.py --bin-dir DIR --examples DIR [unittest options]

The triad's point must be plausible against the report: the median
bandwidth of three runs (bytes as STREAM counts them) at most 1.15 times
the DRAM ceiling, and the best of them at least 0.2 times it. Every example's region lands on
the page. It runs alone (RUN_SERIAL), as the report's ceilings are measured.
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "report"))
from report_fixture import TOOL, temporary_directory

OPTIONS = None  # set from the command line
# Each example with arguments that keep the test short: the triad at its
# DRAM size, the others smaller than their defaults.
EXAMPLES = [("roofline_example_triad", []), ("roofline_example_matmul", ["256"]),
            ("roofline_example_stencil", ["96"])]
NAMES = ["triad", "matmul naive", "matmul blocked", "7-point stencil"]
TRIAD_RUNS = 3


class ExamplesPlaced(unittest.TestCase):
    def test_examples_on_the_page(self):
        here = temporary_directory(self)
        # sse2 runs on every x86-64 processor; the DRAM ceiling is the memory's.
        report = subprocess.run([sys.executable, str(TOOL), "--quick", "--builds", "sse2", "--no-sweep",
                                 "--bin-dir", OPTIONS.bin_dir, "--out", str(here / "rep")],
                                capture_output=True, text=True, timeout=600)
        self.assertEqual(report.returncode, 0, report.stderr)
        env = dict(os.environ, ROOFLINE_POINTS=str(here / "points.csv"), OMP_NUM_THREADS="1")
        for program, arguments in EXAMPLES:
            run = subprocess.run([str(Path(OPTIONS.examples) / program), *arguments], capture_output=True,
                                 text=True, env=env, timeout=300)
            self.assertEqual((run.returncode, run.stderr), (0, ""), program)
        placed = subprocess.run([sys.executable, str(TOOL), "place", str(here / "points.csv"), "--from",
                                 str(here / "rep"), "--out", str(here / "placed")],
                                capture_output=True, text=True, timeout=120)
        self.assertEqual((placed.returncode, placed.stderr), (0, ""))
        rows = {r["name"]: r for r in json.loads((here / "placed" / "placed.json").read_text())["points"]}
        self.assertEqual(sorted(rows), sorted(NAMES))
        page = (here / "placed" / "index.html").read_text()
        for name in NAMES:
            self.assertIn(name, page)
            self.assertIn(name, placed.stdout)
        ceilings = json.loads((here / "rep" / "ceilings.json").read_text())
        dram = next(b["gbytes_per_s"] for b in ceilings["groups"][0]["bandwidth"] if b["level"] == "DRAM")
        # The triad's rate over all its executions, in its run above and in
        # TRIAD_RUNS - 1 more: their median not above 1.15 times the DRAM
        # ceiling, the best (as a ceiling is the best of its samples) not
        # below 0.2 times. The median, not the best: on a loaded host one
        # run in a quiet moment outruns a ceiling the quick report took in a
        # loaded one, while a fault in the bytes counted moves every run.
        triads = [rows["triad"]] + [self.placed_triad(here, k, env) for k in range(1, TRIAD_RUNS)]
        rates = [t["gflops"] / t["intensity"] for t in triads]
        print(f"triad: {', '.join(f'{r:.1f}' for r in rates)} GB/s against the DRAM ceiling's {dram:.1f} GB/s: "
              f"best {max(rates) / dram:.2f}", file=sys.stderr)
        for triad in triads:
            self.assertEqual((triad["binding"], triad["level"], triad["group_threads"]), ("DRAM", "DRAM", 1))
        self.assertLessEqual(statistics.median(rates), 1.15 * dram)
        self.assertGreaterEqual(max(rates), 0.2 * dram)
        for name in ("matmul naive", "matmul blocked"):
            self.assertEqual(rows[name]["binding"], "compute")
        self.assertLess(rows["matmul naive"]["fraction"], rows["matmul blocked"]["fraction"])

    def placed_triad(self, here: Path, run: int, env: dict) -> dict:
        env = dict(env, ROOFLINE_POINTS=str(here / f"triad-{run}.csv"))
        done = subprocess.run([str(Path(OPTIONS.examples) / "roofline_example_triad")], capture_output=True,
                              text=True, env=env, timeout=300)
        self.assertEqual((done.returncode, done.stderr), (0, ""))
        placed = subprocess.run([sys.executable, str(TOOL), "place", env["ROOFLINE_POINTS"], "--from",
                                 str(here / "rep"), "--out", str(here / f"triad-{run}")],
                                capture_output=True, text=True, timeout=120)
        self.assertEqual((placed.returncode, placed.stderr), (0, ""))
        return json.loads((here / f"triad-{run}" / "placed.json").read_text())["points"][0]


def main():
    global OPTIONS
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin-dir", required=True)
    parser.add_argument("--examples", required=True)
    OPTIONS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)


if __name__ == "__main__":
    main()
