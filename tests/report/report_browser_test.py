#!/usr/bin/env python3
"""Tests of roofline-report's page in a real browser: Debian's chromium,
headless, on reports made from the fixture cases.

    report_browser_test.py [--report DIR] [unittest options]

Checks: no console errors; every point's centre inside a plot frame of its
chart; no two labels overlapping and none leaving its SVG, as the browser
lays them out; hovering a point reaches the point and its details;
unticking a build hides exactly its elements; the traced roof's section
shows its charts' points; the standalone SVGs load in an <img>; a
cluster's section (per-node ceilings, the aggregate, outliers, warnings)
shows, inside the page's width. On a failure a screenshot of the page is saved beside the test's
working directory. Without chromium the tests are skipped with a message;
with CI=true a missing browser is a failure. --report DIR checks an
existing report folder instead of the fixture's.
"""

import argparse
import json
import sys
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "common"))
from headless_browser import BrowserTestCase
from report_cluster_fixture import OVERSUBSCRIBED, two_node_docs
from report_fixture import report_cases, temporary_directory
from roofline_report.analysis.cluster_ceilings import derive_cluster
from roofline_report.report import write_report

REPORTS = []  # (name, folder), set in main
CLUSTER = "a cluster of two nodes"

# Every SVG's label boxes and their frame rectangles, as laid out.
LAYOUT = """
[...document.querySelectorAll('svg')].map((svg, index) => {
  const box = r => ({x0: r.left, y0: r.top, x1: r.right, y1: r.bottom});
  return {
    index: index,
    svg: box(svg.getBoundingClientRect()),
    labels: [...svg.querySelectorAll('text')].filter(t => t.getClientRects().length)
      .map(t => Object.assign(box(t.getBoundingClientRect()), {text: t.textContent})),
    frames: [...svg.querySelectorAll('rect.frame')].map(r => box(r.getBoundingClientRect())),
    points: [...svg.querySelectorAll('.point')].filter(p => p.getClientRects().length).map(p => {
      const r = p.getBoundingClientRect();
      return {x: (r.left + r.right) / 2, y: (r.top + r.bottom) / 2, cls: p.getAttribute('class')};
    }),
  };
})
"""

# The points shown in each traced-roof chart after the section's heading.
TRACED = """
(() => {
  const heading = document.getElementById('traced-roof');
  if (!heading) return null;
  return [...document.querySelectorAll('main svg')]
    .filter(s => heading.compareDocumentPosition(s) & Node.DOCUMENT_POSITION_FOLLOWING)
    .filter(s => s.querySelector('title').textContent === 'Traced roof')
    .map(s => [...s.querySelectorAll('.point')].filter(p => p.getClientRects().length).length);
})()
"""

# How many elements of each build are shown, and of those of no build.
SHOWN = """
(() => {
  const shown = {};
  for (const e of document.querySelectorAll('main svg *')) {
    if (!e.getClientRects().length) continue;
    const build = [...e.classList].find(c => c.startsWith('b-')) || 'none';
    shown[build] = (shown[build] || 0) + 1;
  }
  return shown;
})()
"""


def overlap(a, b, tolerance=0.5):
    return (min(a["x1"], b["x1"]) - max(a["x0"], b["x0"]) > tolerance and
            min(a["y1"], b["y1"]) - max(a["y0"], b["y0"]) > tolerance)


def inside(a, b, tolerance=0.5):
    return (a["x0"] >= b["x0"] - tolerance and a["y0"] >= b["y0"] - tolerance and
            a["x1"] <= b["x1"] + tolerance and a["y1"] <= b["y1"] + tolerance)


def check_layout(test: unittest.TestCase, svgs):
    """Every point's centre inside a frame of its SVG; no two labels
    overlapping, and none leaving its SVG, as LAYOUT found them."""
    for svg in svgs:
        for point in svg["points"]:
            test.assertTrue(any(f["x0"] <= point["x"] <= f["x1"] and f["y0"] <= point["y"] <= f["y1"]
                                for f in svg["frames"]), (svg["index"], point))
        labels = svg["labels"]
        for i, a in enumerate(labels):
            test.assertTrue(inside(a, svg["svg"]), (svg["index"], a))
            for b in labels[i + 1:]:
                test.assertFalse(overlap(a, b), (svg["index"], a["text"], b["text"]))


def hover_point(test: unittest.TestCase, page, find: str) -> str:
    """Scrolls to the point that the expression `find` gives, hovers its
    centre, checks that the pointer reaches that point, and returns its
    title."""
    target = page.evaluate(f"""(() => {{
        const p = {find};
        p.scrollIntoView({{block: 'center'}});
        const r = p.getBoundingClientRect();
        return {{x: (r.left + r.right) / 2, y: (r.top + r.bottom) / 2,
                 title: p.querySelector('title').textContent}};
    }})()""")
    page.hover(target["x"], target["y"])
    hovered = page.evaluate(f"""(() => {{
        const e = document.elementFromPoint({target['x']}, {target['y']});
        return {{hover: e.matches(':hover'), point: e.classList.contains('point'),
                title: e.querySelector('title') && e.querySelector('title').textContent}};
    }})()""")
    test.assertEqual(hovered, {"hover": True, "point": True, "title": target["title"]})
    return target["title"]


class BrowserCase(BrowserTestCase):
    failure_prefix = "report_browser_failure"

    def test_layout(self):
        for name, folder in REPORTS:
            with self.subTest(report=name):
                page = self.open(folder)
                self.assertEqual(page.console_errors(), [])
                svgs = page.evaluate(LAYOUT)
                # A cluster has no one-thread runs, so no chart of what vector width buys.
                self.assertGreaterEqual(len(svgs), 2 if name == CLUSTER else 3)
                # The traced roof's section: its charts follow its heading,
                # each with points shown; none without the sweep.
                traced = page.evaluate(TRACED)
                if (folder / "sweep.svg").exists():
                    self.assertTrue(traced and all(count > 0 for count in traced), traced)
                else:
                    self.assertEqual(traced, [])
                check_layout(self, svgs)

    def test_hover_shows_the_details(self):
        name, folder = REPORTS[0]
        page = self.open(folder)
        title = hover_point(self, page, "document.querySelector('main svg .point')")
        for part in ("GFLOP/s", "GB/s", "working set", "CV", "calls per sample", "n = "):
            self.assertIn(part, title)

    def test_unticking_a_build_hides_exactly_its_elements(self):
        name, folder = REPORTS[0]
        page = self.open(folder)
        before = page.evaluate(SHOWN)
        builds = [k for k in before if k != "none"]
        self.assertGreaterEqual(len(builds), 2)
        build = builds[0]
        page.evaluate(f"document.getElementById('show-{build}').click()")
        after = page.evaluate(SHOWN)
        self.assertEqual(after, {k: v for k, v in before.items() if k != build})
        page.evaluate(f"document.getElementById('show-{build}').click()")
        self.assertEqual(page.evaluate(SHOWN), before)
        threads = page.evaluate("[...document.querySelectorAll('input[id^=show-t-]')].map(e => e.id)")
        if threads:
            page.evaluate(f"document.getElementById('{threads[-1]}').click()")
            hidden = page.evaluate(f"[...document.querySelectorAll('main .t-{threads[-1][7:]}')]"
                                   ".every(e => !e.getClientRects().length)")
            self.assertTrue(hidden)

    def test_cluster_section(self):
        folder = next((f for name, f in REPORTS if name == CLUSTER), None)
        if folder is None:
            self.skipTest("the report checked is not a cluster's")
        page = self.open(folder)
        self.assertEqual(page.console_errors(), [])
        found = page.evaluate("""(() => {
            const section = document.getElementById('cluster');
            const body = document.body.getBoundingClientRect();
            const shown = e => e.getClientRects().length > 0;
            const table = section.querySelector('table.cluster-overview');
            return {
                shown: shown(section),
                header: [...table.querySelectorAll('th')].map(e => e.textContent),
                rows: [...table.querySelectorAll('tbody tr')].map(r => r.cells[0].textContent),
                nodes: [...section.querySelectorAll('details.cluster-node')].map(d =>
                    d.open && [...d.querySelectorAll('table')].every(shown)),
                outliers: [...section.querySelectorAll('ul.cluster-outliers li')].filter(shown).length,
                warnings: [...section.querySelectorAll('.cluster-warnings li')].filter(shown).length,
                inside: [...section.querySelectorAll('table, p, li')].every(e =>
                    e.getBoundingClientRect().right <= body.right + 0.5),
            };
        })()""")
        self.assertTrue(found["shown"])
        self.assertEqual(found["header"], ["ceiling", "node a", "node b", "aggregate"])
        self.assertEqual(found["rows"], ["L1 (GB/s)", "L2 (GB/s)", "L3 (GB/s)", "DRAM (GB/s)", "avx (GFLOP/s)"])
        self.assertEqual(found["nodes"], [True, True])
        self.assertEqual((found["outliers"], found["warnings"]), (2, 1))
        self.assertTrue(found["inside"])

    def test_standalone_charts_load_in_an_img(self):
        swept = [(name, folder) for name, folder in REPORTS if (folder / "sweep.svg").exists()]
        name, folder = swept[0] if swept else REPORTS[0]
        page = self.open(folder)
        for file in ("roofline.svg", "bandwidth.svg", "sweep.svg")[:3 if swept else 2]:
            with self.subTest(file=file):
                size = page.evaluate(f"""new Promise(done => {{
                    const img = new Image();
                    img.onload = () => done([img.naturalWidth, img.naturalHeight]);
                    img.onerror = () => done(null);
                    img.src = {json.dumps(file)};
                }})""")
                self.assertIsNotNone(size, f"{file} did not load in an <img>")
                self.assertGreater(size[0], 100)
                self.assertGreater(size[1], 100)
        self.assertEqual(page.console_errors(), [])


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0], add_help=False)
    parser.add_argument("--report", type=Path, default=None, help="an existing report folder to check")
    options, rest = parser.parse_known_args()
    if options.report is not None:
        REPORTS.append((str(options.report), options.report.resolve()))
    else:
        holder = unittest.TestCase()
        for name, docs, sweep in report_cases():
            folder = temporary_directory(holder)
            write_report(folder, [json.dumps(d) for d in docs], docs, sweep, "2025-01-02 03:04 UTC")
            REPORTS.append((name, folder))
        docs = two_node_docs(warnings=[OVERSUBSCRIBED.format(host="a")])
        folder = temporary_directory(holder)
        write_report(folder, [json.dumps(d) for d in docs], docs, {"launcher": ["mpirun", "-np", "4"]},
                     "2025-01-02 03:04 UTC", derive_cluster(docs, ["mpirun", "-np", "4"]))
        REPORTS.append((CLUSTER, folder))
    try:
        unittest.main(argv=[sys.argv[0], *rest], verbosity=2)
    finally:
        holder_cleanup = getattr(locals().get("holder"), "doCleanups", None)
        if holder_cleanup:
            holder_cleanup()


if __name__ == "__main__":
    main()
