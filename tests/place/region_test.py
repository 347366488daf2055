#!/usr/bin/env python3
"""Tests of include/roofline/region.h in C and in C++: region_program.c,
built both ways, run under ROOFLINE_POINTS (or without it), and the rows
it appends, its standard error and its exit status compared whole.

    region_test.py --c PROGRAM --cxx PROGRAM --mixed PROGRAM PROGRAM [unittest options]

Each case is one row of CASES; the program's own exit status, 3, must come
through every one of them. The rows the header writes must also be a
points file that roofline-report place reads. The --mixed programs are
region_mixed_main.c (without OpenMP) and region_mixed_team.c (with it),
linked in both orders; MIXED_CASES holds what each must do alike.
"""

import argparse
import csv
import io
import os
import subprocess
import sys
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "report"))
from report_fixture import temporary_directory
from roofline_report.formats.points import read_points

PROGRAMS = {}  # "C" and "C++": the program, set from the command line
MIXED = []  # the two link orders of region_mixed_main.c and region_mixed_team.c

HEADER = ["name", "flops", "bytes", "seconds", "count", "threads", "level"]
# The rows of the regions every mode records first: (name, flops, bytes, count).
KNOWN = [("alpha", 300.0, 2400.0, 3), ("inner", 1.0, 2.0, 1), ('beta, "quoted"', 5.0, 7.0, 1)]

# mode, OMP_NUM_THREADS, the standard error expected, the rows expected
# (None: no file at all).
CASES = [
    ("known", "1", "", KNOWN),
    ("team", "4", "", KNOWN + [("around a team", 4.0, 8.0, 1)]),
    ("null", "1", "roofline_region: a region's name is NULL; the region is not recorded\n", KNOWN),
    ("long", "1", "roofline_region: a region's name is longer than 200 bytes; the region is not recorded\n", KNOWN),
    ("unbegun", "1", 'roofline_region: roofline_region_end without roofline_region_begin ("never begun")\n', KNOWN),
    ("zero", "1", "roofline_region: a region's FLOPs or bytes are not positive numbers; not recorded (\"zero\")\n",
     KNOWN),
    # 18 deep: the two innermost took the places of the two outermost; the
    # 14 between are recorded.
    ("deep", "1", "roofline_region: regions nested more than 16 deep; they and the outer regions whose places they "
                  'took are not recorded ("deep")\n', KNOWN + [("deep", 14.0, 14.0, 14)]),
    ("parallel", "1",
     "roofline_region: roofline_region_end inside a parallel region is not supported; nothing will be written\n"
     "roofline_region: nothing written to {path}: a region was used inside a parallel region, which is not "
     "supported\n", None),
]

# mode, the standard error expected, the rows expected as (name, threads)
# (None: no file at all).
PARALLEL_ERRORS = CASES[-1][2]
MIXED_CASES = [
    ("team", "", [("serial", "1"), ("around a team", "4")]),
    ("parallel", PARALLEL_ERRORS, None),
]


def run(program, mode, env):
    return subprocess.run([program, mode], capture_output=True, text=True, env=env, timeout=60)


class Region(unittest.TestCase):
    def environment(self, threads, path=None):
        env = {k: v for k, v in os.environ.items() if k != "ROOFLINE_POINTS"}
        env["OMP_NUM_THREADS"] = threads
        if path is not None:
            env["ROOFLINE_POINTS"] = str(path)
        return env

    def rows_written(self, program, mode, threads, stderr, no_file):
        """Runs program in mode under ROOFLINE_POINTS, checks its exit
        status and output, and returns the file and its CSV rows (None
        where no_file, which checks that there is none)."""
        path = temporary_directory(self) / "points.csv"
        done = run(program, mode, self.environment(threads, path))
        self.assertEqual((done.returncode, done.stdout, done.stderr), (3, f"{mode} done\n", stderr.format(path=path)))
        if no_file:
            self.assertFalse(path.exists())
            return path, None
        return path, list(csv.reader(io.StringIO(path.read_text())))

    def test_cases(self):
        for language, program in PROGRAMS.items():
            for mode, threads, stderr, rows in CASES:
                with self.subTest(f"{language}: {mode}"):
                    path, table = self.rows_written(program, mode, threads, stderr, rows is None)
                    if rows is None:
                        continue
                    self.assertEqual(table[0], HEADER)
                    got = [(r[0], float(r[1]), float(r[2]), int(r[4])) for r in table[1:]]
                    self.assertEqual(sorted(got), sorted(rows))
                    for r in table[1:]:
                        self.assertEqual((r[5], r[6]), (threads, "DRAM"))
                        self.assertGreater(float(r[3]), 0)
                    # The file is a points file as place reads it.
                    self.assertEqual(sorted(p.name for p in read_points(path)), sorted(r[0] for r in rows))

    def test_units_with_and_without_openmp(self):
        for program in MIXED:
            for mode, stderr, rows in MIXED_CASES:
                with self.subTest(f"{os.path.basename(program)}: {mode}"):
                    path, table = self.rows_written(program, mode, "4", stderr, rows is None)
                    if rows is not None:
                        self.assertEqual([(r[0], r[5]) for r in table[1:]], rows)

    def test_appends_under_one_header(self):
        for language, program in PROGRAMS.items():
            with self.subTest(language):
                path = temporary_directory(self) / "points.csv"
                run(program, "known", self.environment("1", path))
                done = run(program, "team", self.environment("1", path))
                self.assertEqual(done.returncode, 3)
                lines = path.read_text().splitlines()
                self.assertEqual((lines.count(",".join(HEADER)), len(lines)), (1, 1 + len(KNOWN) * 2 + 1))

    def test_unset_or_empty_writes_nothing(self):
        for language, program in PROGRAMS.items():
            for value in (None, ""):
                with self.subTest(f"{language}: {value!r}"):
                    here = temporary_directory(self)
                    env = self.environment("1", value)
                    done = subprocess.run([program, "known"], capture_output=True, text=True, env=env, cwd=here,
                                          timeout=60)
                    self.assertEqual((done.returncode, done.stdout, done.stderr), (3, "known done\n", ""))
                    self.assertEqual(os.listdir(here), [])

    def test_a_write_that_fails(self):
        for language, program in PROGRAMS.items():
            for path, reason in (("/nonexistent/points.csv", "No such file or directory"),
                                 ("/dev/full", "No space left on device")):
                with self.subTest(f"{language}: {path}"):
                    done = run(program, "known", self.environment("1", path))
                    self.assertEqual((done.returncode, done.stdout, done.stderr),
                                     (3, "known done\n", f"roofline_region: cannot write the points to {path}: "
                                                         f"{reason}\n"))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--c", required=True)
    parser.add_argument("--cxx", required=True)
    parser.add_argument("--mixed", nargs=2, required=True)
    options, rest = parser.parse_known_args()
    PROGRAMS.update({"C": os.path.abspath(options.c), "C++": os.path.abspath(options.cxx)})
    MIXED.extend(os.path.abspath(p) for p in options.mixed)
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)


if __name__ == "__main__":
    main()
