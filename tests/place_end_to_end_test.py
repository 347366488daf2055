#!/usr/bin/env python3
"""The examples of your own code placed end to end, as the README's
section "Your code on the roofline" does it: a quick report of one build
with one thread, the examples run under ROOFLINE_POINTS with one thread,
and roofline-report place on what they wrote.

    place_end_to_end_test.py --bin-dir DIR --examples DIR [unittest options]

The triad's point must be plausible against the report: its bandwidth
(bytes as STREAM counts them) at most 1.15 times the DRAM ceiling and at
least 0.2 times it. Every example's region lands on the page.
"""

import argparse
import json
import os
import subprocess
import sys
import unittest
from pathlib import Path

from report_fixture import TOOL, temporary_directory

OPTIONS = None  # set from the command line
# Each example with arguments that keep the test short: the triad at its
# DRAM size, the others smaller than their defaults.
EXAMPLES = [("roofline_example_triad", []), ("roofline_example_matmul", ["256"]),
            ("roofline_example_stencil", ["96"])]
NAMES = ["triad", "matmul naive", "matmul blocked", "7-point stencil"]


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
        triad = rows["triad"]
        rate = triad["gflops"] / triad["intensity"]
        print(f"triad: {rate:.1f} GB/s against the DRAM ceiling's {dram:.1f} GB/s: {rate / dram:.2f}", file=sys.stderr)
        self.assertEqual((triad["binding"], triad["level"], triad["group_threads"]), ("DRAM", "DRAM", 1))
        self.assertLessEqual(rate, 1.15 * dram)
        self.assertGreaterEqual(rate, 0.2 * dram)
        for name in ("matmul naive", "matmul blocked"):
            self.assertEqual(rows[name]["binding"], "compute")
        self.assertLess(rows["matmul naive"]["fraction"], rows["matmul blocked"]["fraction"])


def main():
    global OPTIONS
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin-dir", required=True)
    parser.add_argument("--examples", required=True)
    OPTIONS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)


if __name__ == "__main__":
    main()
