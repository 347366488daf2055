#!/usr/bin/env python3
"""Tests of roofline-report place and compare, on a report folder written
from the fixture's documents by the report's own writer:

- the placement arithmetic as a table (a point at a ridge, one above the
  roof, one at 1e-6 FLOP/B, one bound by L2 bytes), and which thread group
  a point is placed against;
- place run as a user runs it: placed.json, the terminal's table, the page;
- every bad input as one table: exit status 2, the one line on standard
  error naming the file and the row, nothing on standard output, and the
  previous --out as it was;
- compare's noise rule as a table (the spreads ceilings.json gives, else
  twice the CV of a ceiling's evidence);
- compare of a report with itself (every ratio 1, all within noise), and of
  reports whose groups and builds differ (listed, never dropped).
"""

import json
import math
import os
import re
import subprocess
import sys
import unittest
from pathlib import Path

from report_fixture import TOOL, fixture_docs, temporary_directory
from roofline_report.analysis.compare import compare
from roofline_report.analysis.place import bound_at, group_for, place_all
from roofline_report.formats.points import Point
from roofline_report.report import write_report
from roofline_report.formats.saved_report import SavedReport, figures

DATE = "2025-01-02 03:04 UTC"


def run_tool(args, cwd):
    return subprocess.run([sys.executable, str(TOOL), *args], capture_output=True, text=True, cwd=cwd,
                          stdin=subprocess.DEVNULL, timeout=120)


def write_fixture_report(folder: Path, threads=(1, 4), drop_build=None):
    docs = [d for d in fixture_docs() if d["run"]["threads"] in threads and d["profile"]["name"] != drop_build]
    folder.mkdir(parents=True, exist_ok=True)
    write_report(folder, [json.dumps(d) for d in docs], docs, {}, DATE)
    return folder


# One group of ceilings.json as report.py writes it: four levels, each set
# by a build of its own, and two compute ceilings, the higher the roof.
def ceiling(level, rate, build):
    return {"level": level, "overall": False, "gbytes_per_s": rate, "evidence": {"build": build, "cv": 0.01}}


GROUP = {"threads": 1, "levels_known": True,
         "bandwidth": [ceiling("L1", 400.0, "avx512_fma"), ceiling("L2", 200.0, "sse2"),
                       ceiling("L3", 100.0, "avx"), ceiling("DRAM", 30.0, "avx_fma")],
         "compute": [{"build": "avx", "gflops": 50.0, "evidence": {"cv": 0.01}},
                     {"build": "avx512_fma", "gflops": 100.0, "evidence": {"cv": 0.01}}]}

# name, level, flops, bytes, seconds; then intensity, bound GFLOP/s, binding,
# the build that set it, fraction, headroom, above the roof.
PLACEMENTS = [
    # DRAM's ridge is 100 / 30 FLOP/B, which flops / bytes gives to the last bit.
    ("at the DRAM ridge", "DRAM", 1e9, 3e8, 0.04, 10 / 3, 100.0, "compute", "avx512_fma", 0.25, 4.0, False),
    ("just left of the ridge", "DRAM", 0.999e9, 3e8, 0.04, 3.33, 99.9, "DRAM", "avx_fma", 0.25, 4.0, False),
    ("above the roof", "DRAM", 1e11, 1e9, 0.5, 100.0, 100.0, "compute", "avx512_fma", 2.0, 0.5, True),
    ("at 1e-6 FLOP/B", "DRAM", 1e3, 1e9, 0.1, 1e-6, 3e-5, "DRAM", "avx_fma", 1 / 3, 3.0, False),
    ("bound by L2 bytes", "L2", 1e9, 4e9, 0.1, 0.25, 50.0, "L2", "sse2", 0.2, 5.0, False),
    ("L2 bytes past L2's ridge", "L2", 1e9, 1e9, 0.1, 1.0, 100.0, "compute", "avx512_fma", 0.1, 10.0, False),
]


class PlacementArithmetic(unittest.TestCase):
    def test_table(self):
        report = SavedReport(Path("r"), {}, [figures(GROUP)])
        for (name, level, flops, moved, seconds, intensity, bound, binding, build, fraction, headroom,
             above) in PLACEMENTS:
            with self.subTest(name):
                point = Point(name, flops, moved, seconds, flops / seconds / 1e9, 1, level, "line 2")
                row = place_all([point], report, "p.csv")[0]
                self.assertAlmostEqual(row["intensity"], intensity, delta=1e-12 * intensity)
                self.assertAlmostEqual(row["bound_gflops"], bound, delta=1e-9 * bound)
                self.assertEqual((row["binding"], row["ceiling_build"], row["above_roof"]), (binding, build, above))
                self.assertAlmostEqual(row["fraction"], fraction, delta=1e-9)
                self.assertAlmostEqual(row["headroom"], headroom, delta=1e-9 * headroom)
                self.assertEqual("note" in row, above)

    def test_bound_is_the_lower_of_roof_and_diagonal(self):
        group = figures(GROUP)
        for level in ("L1", "L2", "L3", "DRAM"):
            for intensity in (1e-3, 0.1, 0.5, 1, 3, 10):
                bound = bound_at(group, level, intensity)["bound_gflops"]
                self.assertEqual(bound, min(100.0, group.bandwidth[level].gbytes_per_s * intensity))

    def test_group_by_threads(self):
        one, team = dict(GROUP), dict(GROUP, threads=14)
        report = SavedReport(Path("r"), {}, [figures(one), figures(team)])
        self.assertEqual([group_for(report, t).threads for t in (1, 2, 14, 64)], [1, 14, 14, 14])
        alone = SavedReport(Path("r"), {}, [figures(one)])
        self.assertIsNone(group_for(alone, 2))


POINTS_CSV = ('name,flops,bytes,seconds,threads,level\n'
              '"triad, with a comma",2e9,2.4e10,1.5,1,DRAM\n'
              'naïve matmul,2e9,1.6e10,1.0,,\n'
              'blocked matmul,2e9,2e8,0.05,4,L2\n')


class PlaceCommand(unittest.TestCase):
    def setUp(self):
        self.here = temporary_directory(self)
        write_fixture_report(self.here / "rep")
        (self.here / "p.csv").write_text(POINTS_CSV)

    def test_place_writes_page_json_and_table(self):
        done = run_tool(["place", "p.csv", "--from", "rep", "--out", "out"], self.here)
        self.assertEqual((done.returncode, done.stderr), (0, ""))
        self.assertEqual(sorted(os.listdir(self.here / "out")), ["index.html", "placed.json", "placed.svg"])
        placed = json.loads((self.here / "out" / "placed.json").read_text())
        ceilings = json.loads((self.here / "rep" / "ceilings.json").read_text())
        rows = placed["points"]
        self.assertEqual([r["name"] for r in rows], ["triad, with a comma", "naïve matmul", "blocked matmul"])
        for row in rows:
            group = next(g for g in ceilings["groups"] if g["threads"] == (1 if row["threads"] == 1 else 4))
            roof = max(c["gflops"] for c in group["compute"])
            rate = next(b["gbytes_per_s"] for b in group["bandwidth"] if b["level"] == row["level"])
            self.assertEqual(row["group_threads"], group["threads"])
            self.assertEqual(row["bound_gflops"], min(roof, rate * row["intensity"]))
            self.assertTrue(math.isclose(row["fraction"] * row["headroom"], 1.0))
            for key in ("name", "intensity", "gflops", "bound_gflops", "binding", "fraction", "headroom",
                        "ceiling_build"):
                self.assertIn(key, row)
        self.assertEqual(rows[1]["level"], "DRAM")
        # The terminal's table holds each point's row.
        for row in rows:
            self.assertIn(f"  {row['number']}  {row['name']}", done.stdout)
            self.assertIn(f"{row['fraction']:.3f}", done.stdout)
        page = (self.here / "out" / "index.html").read_text()
        self.assertIn("triad, with a comma", page)
        self.assertEqual(page.count('class="point'), 3 + page.count('class="point-number'))

    def test_above_the_roof_is_kept_and_flagged(self):
        (self.here / "p.csv").write_text("name,flops,bytes,gflops\nimpossible,1e12,1e9,100000\n")
        done = run_tool(["place", "p.csv", "--from", "rep", "--out", "out"], self.here)
        self.assertEqual(done.returncode, 0, done.stderr)
        row = json.loads((self.here / "out" / "placed.json").read_text())["points"][0]
        self.assertTrue(row["above_roof"])
        self.assertIn("above the measured roof: check its FLOPs and bytes", done.stdout)
        self.assertIn("above the measured roof: check its FLOPs and bytes", (self.here / "out" / "index.html").read_text())

    def test_a_crowd_too_large_to_number(self):
        # 130 points on one spot: the numbers the chart has no room for are
        # named in a note on the page and in the terminal, none lost.
        (self.here / "p.csv").write_text("name,flops,bytes,gflops\n" + "".join(f"k{i},1e9,1e9,5\n" for i in range(130)))
        done = run_tool(["place", "p.csv", "--from", "rep", "--out", "out"], self.here)
        self.assertEqual((done.returncode, done.stderr), (0, ""))
        page = (self.here / "out" / "index.html").read_text()
        drawn = [int(n) for n in re.findall(r'class="label point-number[^"]*"[^>]*><title>[^<]*</title>(\d+)<', page)]
        note = re.search(r'<p class="warning unnumbered">([^<]*)</p>', page).group(1)
        named = [int(n) for n in re.findall(r"#(\d+)", note)]
        self.assertTrue(named)
        self.assertEqual(sorted(drawn + named), list(range(1, 131)))
        self.assertIn(f"  {note}\n", done.stdout)

    def test_out_a_report_of_roofline_report(self):
        # Its files are the report's own, not foreign ones: said so, for place and compare.
        report = self.here / "rep"
        for args, writer in ((["place", "p.csv", "--from", "rep"], "place"), (["compare", "rep", "rep"], "compare")):
            with self.subTest(writer):
                done = run_tool([*args, "--out", str(report)], self.here)
                self.assertEqual((done.returncode, done.stdout, done.stderr),
                                 (2, "", f"roofline-report: error: --out {report}: is a report of roofline-report "
                                         "(bandwidth.svg, ceilings.json, results.csv, ...), not a folder of "
                                         f"roofline-report {writer}; choose another --out\n"))

    def test_names_any_output_can_carry(self):
        # A terminal's escapes (ESC, CSI, BEL, DEL), NUL, a lone surrogate and
        # a line break: each shown as U+FFFD (a blank for the line break) in
        # the table, placed.json and the page.
        names = ["\x1b[31mred\x07\x00", "\ud800 alone", "csi \x9b2J del \x7f\nnext line"]
        shown = ["\ufffd[31mred\ufffd\ufffd", "\ufffd alone", "csi \ufffd2J del \ufffd next line"]
        rows = [{"name": n, "flops": 1e9, "bytes": 1e9, "seconds": 1} for n in names]
        (self.here / "p.json").write_text(json.dumps(rows))
        done = run_tool(["place", "p.json", "--from", "rep", "--out", "out"], self.here)
        self.assertEqual((done.returncode, done.stderr), (0, ""))
        placed = json.loads((self.here / "out" / "placed.json").read_text())
        self.assertEqual([r["name"] for r in placed["points"]], shown)
        for name in shown:
            self.assertIn(name, done.stdout)
        self.assertFalse([c for c in done.stdout if c != "\n" and (ord(c) < 32 or 127 <= ord(c) < 160)])

    def test_rows_of_one_region_from_two_runs_are_summed(self):
        # include/roofline/region.h appends a row per region at each run.
        (self.here / "p.csv").write_text("name,flops,bytes,seconds,count,threads,level\n"
                                         "k,1e9,1e9,0.5,2,1,DRAM\nk,3e9,1e9,1.5,6,1,DRAM\n")
        done = run_tool(["place", "p.csv", "--from", "rep", "--out", "out"], self.here)
        self.assertEqual((done.returncode, done.stderr), (0, ""))
        [row] = json.loads((self.here / "out" / "placed.json").read_text())["points"]
        self.assertEqual((row["flops"], row["bytes"], row["seconds"], row["count"], row["intensity"], row["gflops"]),
                         (4e9, 2e9, 2.0, 8, 2.0, 2.0))


VALID = "name,flops,bytes,seconds\nk,1e9,1e9,1\n"
FIFO = object()  # the points file a FIFO, which a reader must not wait on
# The bad inputs: a file and what it holds (or the report to read instead),
# and the line on standard error after "roofline-report: error: ".
BAD_INPUTS = [
    ("p.csv", "name,flops,seconds\nk,1,1\n", None, "p.csv line 1: the column bytes is missing"),
    ("p.csv", "name,flops,bytes,seconds,level\nk,1,1,1,L2\nj,1,1,1,L4\n", None,
     'p.csv line 3: level is "L4", not one of L1, L2, L3, DRAM'),
    ("p.csv", "name,flops,bytes,seconds\nk,0,1,1\n", None, "p.csv line 2: flops is 0; give a positive number"),
    ("p.csv", "name,flops,bytes,seconds\nk,1,-5,1\n", None, "p.csv line 2: bytes is -5; give a positive number"),
    ("p.csv", "name,flops,bytes,seconds\nk,nan,1,1\n", None, "p.csv line 2: flops is NaN; give a positive number"),
    ("p.csv", "name,flops,bytes,seconds\nk,1,1,inf\n", None,
     "p.csv line 2: seconds is infinite; give a finite positive number"),
    ("p.json", '[{"name": "k", "flops": 1e999, "bytes": 1, "seconds": 1}]', None,
     "p.json row 1: flops is infinite; give a finite positive number"),
    ("p.csv", "name,flops,bytes,seconds,gflops\nk,1,1,1,1\n", None, "p.csv line 2: give seconds or gflops, not both"),
    ("p.json", '[{"name": "k", "flops": 1, "bytes": 1, "seconds": 1}, {"name": "j", "flops": 1, "bytes": 1}]', None,
     "p.json row 2: give seconds or gflops, not neither"),
    ("p.csv", b"name,flops,bytes,seconds\n\xff,1,1,1\n", None, "p.csv: not UTF-8 (invalid start byte at byte 25)"),
    ("p.csv", "", None, "p.csv: empty; give a header row and one row per kernel (see examples/points.csv)"),
    ("p.csv", "name,flops,bytes,seconds\nk,1,1,1\nj,1,1,1\nk,2,2,2\n", None,
     'p.csv line 4: the name "k" is already that of line 2; give each kernel a name of its own'),
    ("p.csv", "name,flops,bytes,seconds,threads\nk,1,1,1,8\n", "one-thread",
     "p.csv line 2: threads is 8, and the report rep1 has only the one-thread group; make the report with "
     "--threads all to place it"),
    ("p.csv", VALID, "no report", "--from nothere: not a report of roofline-report (no ceilings.json); give a "
                                  "folder that roofline-report --out wrote"),
    ("p.csv", VALID, "future", 'rep9/ceilings.json: ceilings version "9", written by roofline 9.9.9; this '
                               "roofline-report reads ceilings version 1 only: run the report again with this version"),
    ("p.json", "[" * 100000, None, "p.json: not JSON: too deeply nested"),
    ("p.csv", FIFO, None, "p.csv: cannot read it: not a regular file"),
    ("p.csv", "name,flops,bytes,seconds\nk,1e-300,1e300,1\n", None,
     "p.csv line 2: flops / bytes is 0 FLOP/B, outside 1e-09 to 1e+09; check its flops, bytes and seconds"),
    ("p.csv", "name,flops,bytes,seconds\nk,1e300,1e-10,1\n", None,
     "p.csv line 2: flops / bytes is inf FLOP/B, outside 1e-09 to 1e+09; check its flops, bytes and seconds"),
    ("p.csv", "name,flops,bytes,gflops\nk,1,1,1e12\n", None,
     "p.csv line 2: the rate is 1e+12 GFLOP/s, outside 1e-09 to 1e+09; check its flops, bytes and seconds"),
    ("p.csv", 'name,flops,bytes,seconds,count\nk,1,1,1,2\nk,1,1,1,2\nk,1,1,1,\n', None,
     'p.csv line 4: the name "k" is already that of line 2; give each kernel a name of its own'),
    ("p.csv", VALID, "deep", "repdeep/ceilings.json: not a ceilings.json of roofline-report: too deeply nested"),
    ("p.csv", VALID, "fifo", "repfifo/ceilings.json: cannot read it: not a regular file"),
    ("p.csv", VALID, "slow", "repslow/ceilings.json: ceilings version 1, but it cannot be read: ValueError the "
                             "1-thread group's DRAM bandwidth is 1e-320 GB/s, not a number from 1e-09 to 1e+09"),
    ("p.csv", VALID, "tiny", "reptiny/ceilings.json: ceilings version 1, but it cannot be read: ValueError the "
                             "1-thread group's DRAM bandwidth is 4.94e-324 GB/s, not a number from 1e-09 to 1e+09"),
    ("p.csv", VALID, "fast", "repfast/ceilings.json: ceilings version 1, but it cannot be read: ValueError the "
                             "1-thread group's avx compute ceiling is 1e+308 GFLOP/s, not a number from 1e-09 to "
                             "1e+09"),
]


class BadInputs(unittest.TestCase):
    def test_table(self):
        here = temporary_directory(self)
        write_fixture_report(here / "rep")
        write_fixture_report(here / "rep1", threads=(1,))
        (here / "nothere").mkdir()
        (here / "nothere" / "index.html").write_text("<html></html>\n")
        (here / "rep9").mkdir()
        future = json.loads((here / "rep" / "ceilings.json").read_text())
        future.update(ceilings_version="9", version="9.9.9")
        (here / "rep9" / "ceilings.json").write_text(json.dumps(future))
        (here / "good.csv").write_text(VALID)
        # ceilings.json as a FIFO, nested too deep for a recursive parser,
        # and with figures no chart can draw.
        (here / "repfifo").mkdir()
        os.mkfifo(here / "repfifo" / "ceilings.json")
        (here / "repdeep").mkdir()
        (here / "repdeep" / "ceilings.json").write_text("[" * 100000)
        for folder, kind, build, key, value in (("repslow", "bandwidth", "DRAM", "gbytes_per_s", 1e-320),
                                                ("reptiny", "bandwidth", "DRAM", "gbytes_per_s", 5e-324),
                                                ("repfast", "compute", "avx", "gflops", 1e308)):
            odd = json.loads((here / "rep" / "ceilings.json").read_text())
            group = next(g for g in odd["groups"] if g["threads"] == 1)
            next(c for c in group[kind] if build in (c.get("level"), c.get("build")))[key] = value
            (here / folder).mkdir()
            (here / folder / "ceilings.json").write_text(json.dumps(odd))
        first = run_tool(["place", "good.csv", "--from", "rep", "--out", "out"], here)
        self.assertEqual(first.returncode, 0, first.stderr)
        before = {n: (here / "out" / n).read_bytes() for n in os.listdir(here / "out")}
        reports = {None: "rep", "one-thread": "rep1", "no report": "nothere", "future": "rep9", "deep": "repdeep",
                   "fifo": "repfifo", "slow": "repslow", "tiny": "reptiny", "fast": "repfast"}
        for name, content, report, message in BAD_INPUTS:
            with self.subTest(message):
                path = here / name
                path.unlink(missing_ok=True)
                if content is FIFO:
                    os.mkfifo(path)
                else:
                    path.write_bytes(content if isinstance(content, bytes) else content.encode())
                done = run_tool(["place", name, "--from", reports[report], "--out", "out"], here)
                self.assertEqual((done.returncode, done.stdout, done.stderr),
                                 (2, "", f"roofline-report: error: {message}\n"))
                self.assertEqual({n: (here / "out" / n).read_bytes() for n in os.listdir(here / "out")}, before)
                self.assertFalse([e for e in os.listdir(here) if e.startswith(".out.")])


# The noise rule: B's DRAM bandwidth 3 % above A's, with the spreads each
# report's ceilings.json gives (none: twice the evidence's CV, 1 % here).
NOISE_CASES = [
    ("spreads of 2 % and 1 %", {"spread_relative": 0.02}, {"spread_relative": 0.01}, False),
    ("a spread of 4 % in B", {"spread_relative": 0.01}, {"spread_percent": 4.0}, True),
    ("no spread: twice the CV", {}, {}, False),
    ("no spread, a CV of 2 % in A", {"evidence": {"build": "avx_fma", "cv": 0.02}}, {}, True),
]


class NoiseRule(unittest.TestCase):
    def test_table(self):
        for name, extra_a, extra_b, within in NOISE_CASES:
            with self.subTest(name):
                reports = []
                for extra, rate in ((extra_a, 30.0), (extra_b, 30.9)):
                    group = json.loads(json.dumps(GROUP))
                    group["bandwidth"][3].update(extra, gbytes_per_s=rate)
                    reports.append(SavedReport(Path("r"), {}, [figures(group)]))
                rows = {r["ceiling"]: r for r in compare(*reports)["rows"]}
                row = rows["1 thread: DRAM bandwidth"]
                self.assertAlmostEqual(row["ratio"], 1.03)
                self.assertEqual(row["within_noise"], within)
                self.assertEqual(rows["1 thread: L1 bandwidth"]["within_noise"], True)


class CompareCommand(unittest.TestCase):
    def test_a_report_with_itself(self):
        here = temporary_directory(self)
        write_fixture_report(here / "rep")
        done = run_tool(["compare", "rep", "rep", "--out", "cmp"], here)
        self.assertEqual((done.returncode, done.stderr), (0, ""))
        compared = json.loads((here / "cmp" / "compare.json").read_text())
        kinds = {r["ceiling"].split(": ")[1].split(" ")[-1] for r in compared["rows"]}
        self.assertEqual(kinds, {"bandwidth", "compute", "DRAM", "L1", "L2", "L3"})
        self.assertEqual({r["threads"] for r in compared["rows"]}, {1, 4})
        for row in compared["rows"]:
            self.assertEqual((row["ratio"], row["within_noise"], row["a"]), (1.0, True, row["b"]), row["ceiling"])
        self.assertEqual(done.stdout.count("within noise"), len(compared["rows"]))
        self.assertEqual(sorted(os.listdir(here / "cmp")), ["compare.json", "compare.svg", "index.html"])

    def test_a_folder_that_is_no_report(self):
        here = temporary_directory(self)
        write_fixture_report(here / "rep")
        (here / "empty").mkdir()
        self.assertEqual(run_tool(["compare", "rep", "rep", "--out", "cmp"], here).returncode, 0)
        before = {n: (here / "cmp" / n).read_bytes() for n in os.listdir(here / "cmp")}
        done = run_tool(["compare", "rep", "empty", "--out", "cmp"], here)
        self.assertEqual((done.returncode, done.stdout, done.stderr),
                         (2, "", "roofline-report: error: B empty: not a report of roofline-report (no "
                                 "ceilings.json); give a folder that roofline-report --out wrote\n"))
        self.assertEqual({n: (here / "cmp" / n).read_bytes() for n in os.listdir(here / "cmp")}, before)

    def test_groups_and_builds_of_one_report_only(self):
        here = temporary_directory(self)
        write_fixture_report(here / "a")
        write_fixture_report(here / "b", threads=(1,), drop_build="sse2")
        done = run_tool(["compare", "a", "b", "--out", "cmp"], here)
        self.assertEqual((done.returncode, done.stderr), (0, ""))
        compared = json.loads((here / "cmp" / "compare.json").read_text())
        self.assertEqual((compared["groups_only_in_a"], compared["builds_only_in_a"]), ([4], ["sse2"]))
        only = [r for r in compared["rows"] if r["ratio"] is None]
        self.assertTrue(only and all(r["only_in"] == "A" and r["b"] is None for r in only))
        self.assertTrue(all(r["threads"] == 4 or "sse2" in r["ceiling"] for r in only))
        self.assertIn("only in A: the group of 4 threads", done.stdout)
        self.assertIn("only in A: the build sse2", done.stdout)
        self.assertIn("only in A: the build sse2", (here / "cmp" / "index.html").read_text())


if __name__ == "__main__":
    unittest.main(verbosity=2)
