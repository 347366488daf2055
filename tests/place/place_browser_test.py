#!/usr/bin/env python3
"""Tests of the pages of roofline-report place and compare in a real
browser (Debian's chromium, headless), on the fixture's report:

- place with 40 points, crowded and with long names, one above the roof
  and one at 1e-6 FLOP/B: every point's centre inside the chart's frame,
  every point numbered (or named in the note of those a crowd left no room
  for), no two labels (point numbers, ceilings, ticks) overlapping or
  leaving the SVG as the browser lays them out, and hovering a point reaching it and
  its row (the name, the bound, the fraction) as its title; the table's row
  carries the same title;
- compare of the report with itself and with its one-thread half: the same
  layout checks on the overlaid chart.

Without chromium the tests are skipped with a message; with CI=true a
missing browser is a failure.
"""

import re
import subprocess
import sys
import unittest
from pathlib import Path

sys.path[:0] = [str(Path(__file__).resolve().parents[1] / folder) for folder in ("common", "report")]
from headless_browser import BrowserTestCase
from report_browser_test import LAYOUT, check_layout, hover_point
from report_fixture import TOOL, temporary_directory
from report_place_test import write_fixture_report


def crowded_points() -> str:
    """40 points: bunched at a few intensities, with long names."""
    rows = ["name,flops,bytes,gflops,threads,level"]
    for i in range(36):
        intensity = (0.05, 0.25, 1, 4)[i % 4] * (1 + 0.01 * i)
        rows.append(f'"kernel {i} of the solver, with a long descriptive name, part {i}",{intensity * 1e9:.6g},1e9,'
                    f"{2 + i % 7},{1 if i % 3 else 4},{('DRAM', 'L2', 'L3')[i % 3]}")
    rows += ["impossible,1e12,1e9,1e5,1,DRAM", "tiny intensity,1e3,1e9,1e-5,1,DRAM",
             "at the roof,1e11,1e9,400,1,L1", "L1 streaming,1e9,8e9,20,1,L1"]
    return "\n".join(rows) + "\n"


def layout_problems(test, page):
    svgs = page.evaluate(LAYOUT)
    test.assertTrue(svgs and all(svg["frames"] for svg in svgs))
    check_layout(test, svgs)
    return svgs


class PlacePages(BrowserTestCase):
    failure_prefix = "place_browser_failure"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        holder = unittest.TestCase()
        cls.here = temporary_directory(holder)
        cls.holder = holder
        write_fixture_report(cls.here / "rep")
        write_fixture_report(cls.here / "rep1", threads=(1,))
        (cls.here / "crowded.csv").write_text(crowded_points())
        for args in (["place", "crowded.csv", "--from", "rep", "--out", "placed"],
                     ["compare", "rep", "rep", "--out", "same"], ["compare", "rep", "rep1", "--out", "half"]):
            done = subprocess.run([sys.executable, str(TOOL), *args], capture_output=True, text=True, cwd=cls.here,
                                  timeout=120)
            if done.returncode != 0:
                raise AssertionError(f"{args}: {done.stderr}")

    @classmethod
    def tearDownClass(cls):
        super().tearDownClass()
        cls.holder.doCleanups()

    def test_place_layout(self):
        page = self.open(self.here / "placed")
        self.assertEqual(page.console_errors(), [])
        svgs = layout_problems(self, page)
        # One chart per thread group, every point drawn once, each numbered.
        self.assertEqual(len(svgs), 2)
        self.assertEqual(sum(len(s["points"]) for s in svgs), 40)
        # Every point numbered, beside it or led to from farther off; any a
        # crowd leaves no room for named in the page's note.
        numbers = page.evaluate("[...document.querySelectorAll('main svg text.point-number')]"
                                ".filter(t => t.getClientRects().length).map(t => Number(t.lastChild.nodeValue))")
        note = page.evaluate("(document.querySelector('.unnumbered') || {}).textContent || ''")
        named = [int(n) for n in re.findall(r"#(\d+)", note)]
        self.assertEqual(len(set(numbers)), len(numbers))
        self.assertEqual(sorted(numbers + named), list(range(1, 41)))

    def test_place_hover(self):
        page = self.open(self.here / "placed")
        title = hover_point(self, page, "[...document.querySelectorAll('main svg .point')]"
                                        ".find(e => e.dataset.number === '37')")
        row = page.evaluate("[...document.querySelectorAll('table.placed tr')]"
                            ".find(t => t.cells[0] && t.cells[0].textContent === '37').getAttribute('title')")
        self.assertEqual(row, title)
        for part in ("#37 impossible", "GFLOP/s", "bound", "by compute", "fraction", "headroom",
                     "above the measured roof"):
            self.assertIn(part, title)

    def test_compare_layout(self):
        for folder in ("same", "half"):
            with self.subTest(folder):
                page = self.open(self.here / folder)
                self.assertEqual(page.console_errors(), [])
                svgs = layout_problems(self, page)
                self.assertEqual(len(svgs), 2 if folder == "same" else 1)
                styles = page.evaluate("[...document.querySelectorAll('main svg line.roof-b')]"
                                       ".map(e => e.getAttribute('stroke-dasharray'))")
                self.assertTrue(styles and all(styles))


if __name__ == "__main__":
    unittest.main(verbosity=2)
