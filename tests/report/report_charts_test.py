#!/usr/bin/env python3
"""Tests of roofline-report: the charts and the page, read back as XML
(no browser): each ceiling drawn once with its label at the height its
value maps to, each point where its measurement puts it, points below the
range marked, and a page that refers to nothing outside the report."""

import json
import math
import re
import unittest
import xml.etree.ElementTree as ET

from report_fixture import report_cases, temporary_directory
from roofline_report.analysis.ceilings import derive_ceilings
from roofline_report.report import write_report
from roofline_report.rendering.svg import Box, text_box

SVG = "{http://www.w3.org/2000/svg}"


def tag(element):
    return element.tag.split("}")[-1]


def charts(root):
    """The standalone file's charts: each a <g> moved down by the ones above."""
    return [g for g in root if tag(g) == "g"]


def texts(chart):
    return [e for e in chart.iter() if tag(e) == "text"]


def own_text(element):
    """A text's characters without its <title>."""
    return (element.text or "").strip() or "".join(
        child.tail or "" for child in element if tag(child) == "title").strip()


def title_of(element):
    child = next((c for c in element if tag(c) == "title"), None)
    return "" if child is None else child.text or ""


class Axis:
    """A chart's log scale read from two of its tick labels: value = the
    tick's text, position = the tick label's place."""

    def __init__(self, ticks):
        (p0, v0), (p1, v1) = ticks[0], ticks[-1]
        self.a, self.b = p0, (p1 - p0) / math.log10(v1 / v0)
        self.v0 = v0

    def __call__(self, value):
        return self.a + self.b * math.log10(value / self.v0)


def tick_value(text):
    return 1 / float(text[2:]) if text.startswith("1/") else float(text)


def roofline_axes(chart):
    """The y axis from the labels left of the frame (anchored at their end,
    4 px under the grid line), the x axis from those under it."""
    ys, xs = [], []
    for e in texts(chart):
        text = own_text(e)
        if not re.fullmatch(r"[0-9.]+|1/[0-9]+", text):
            continue
        if e.get("text-anchor") == "end":
            ys.append((float(e.get("y")) - 4, tick_value(text)))
        elif e.get("text-anchor") == "middle":
            xs.append((float(e.get("x")), tick_value(text)))
    return Axis(sorted(xs)), Axis(sorted(ys, key=lambda t: -t[0])), min(v for _, v in ys)


class FixtureCharts(unittest.TestCase):
    """The charts and page drawn from each case of report_cases()."""

    @classmethod
    def setUpClass(cls):
        cls.cases = {}
        for name, docs, sweep in report_cases():
            directory = temporary_directory(cls)
            write_report(directory, [json.dumps(d) for d in docs], docs, sweep, "2025-01-02 03:04 UTC")
            cls.cases[name] = (directory, docs, derive_ceilings(docs))

    @classmethod
    def addCleanup(cls, function, *args):  # temporary_directory's cleanup, once for the class
        cls._cleanups = getattr(cls, "_cleanups", []) + [(function, args)]

    @classmethod
    def tearDownClass(cls):
        for function, args in getattr(cls, "_cleanups", []):
            function(*args)

    def each(self):
        return [(name, *case) for name, case in self.cases.items()]

    def test_each_ceiling_once_with_its_label_at_its_height(self):
        for name, directory, docs, groups in self.each():
            with self.subTest(case=name):
                root = ET.parse(directory / "roofline.svg").getroot()
                self.assertEqual(len(charts(root)), len(groups))
                for chart, group in zip(charts(root), groups):
                    x, y, _ = roofline_axes(chart)
                    lines = [e for e in chart.iter() if tag(e) == "line" and "ceiling" in (e.get("class") or "")]
                    labels = [own_text(e) for e in texts(chart)]
                    for ceiling in group["compute"]:
                        noisy = "~" if ceiling["evidence"]["noisy"] else ""
                        text = f"{noisy}{ceiling['build']} {ceiling['gflops']:.1f} GFLOP/s"
                        self.assertEqual(sum(l.endswith(text) for l in labels), 1, (text, labels))
                        roofs = [l for l in lines if f"b-{ceiling['build']}" in l.get("class").split()]
                        self.assertEqual(len(roofs), 1)
                        self.assertAlmostEqual(float(roofs[0].get("y1")), y(ceiling["gflops"]), delta=0.6)
                        self.assertEqual(roofs[0].get("y1"), roofs[0].get("y2"))
                        self.assertEqual("stroke-dasharray" in roofs[0].attrib, bool(noisy))
                        self.assertEqual(labels.count(f"roof: {noisy}{ceiling['build']} {ceiling['gflops']:.1f} GFLOP/s"),
                                         1 if ceiling["machine_roof"] else 0)
                    levels = [l for l in lines if "level" in l.get("class").split()]
                    drawn = [c for c in group["bandwidth"] if c["gbytes_per_s"]]
                    self.assertEqual(len(levels), len(drawn))
                    for ceiling, line in zip(drawn, levels):
                        name_text = ceiling["level"] if not ceiling["overall"] else "best of all sizes (levels unknown)"
                        noisy = "~" if ceiling["evidence"]["noisy"] else ""
                        text = f"{noisy}{name_text} {ceiling['gbytes_per_s']:.1f} GB/s"
                        self.assertEqual(labels.count(text), 1, (text, labels))
                        for end in ("1", "2"):
                            # On the diagonal: GFLOP/s = GB/s x FLOP/B.
                            at = math.exp(math.log(x.v0) + (float(line.get("x" + end)) - x.a) / x.b * math.log(10))
                            self.assertAlmostEqual(float(line.get("y" + end)), y(ceiling["gbytes_per_s"] * at),
                                                   delta=0.8)
                        self.assertEqual("stroke-dasharray" in line.attrib, bool(noisy))

    def test_points_are_their_measurements(self):
        for name, directory, docs, groups in self.each():
            with self.subTest(case=name):
                root = ET.parse(directory / "roofline.svg").getroot()
                written = json.loads((directory / "results.json").read_text())
                for chart, group in zip(charts(root), groups):
                    x, y, y_low = roofline_axes(chart)
                    points = [e for e in chart.iter() if "point" in (e.get("class") or "").split()]
                    self.assertTrue(points)
                    bottom = max(float(e.get("height")) + float(e.get("y")) for e in chart.iter()
                                 if tag(e) == "rect" and e.get("class") == "frame")
                    for point in points:
                        build, kernel = point.get("data-build"), point.get("data-kernel")
                        gflops = float(point.get("data-gflops"))
                        measured = [r for d in written if d["profile"]["name"] == build and d["run"]["threads"] ==
                                    group["threads"] for r in d["results"] if r["kernel"] == kernel]
                        self.assertIn(gflops, [r["gflops_best"] for r in measured])
                        result = next(r for r in measured if r["gflops_best"] == gflops)
                        details = title_of(point)
                        self.assertIn(f"{build}, {result['label']}", details)
                        self.assertIn(f"{gflops:.3g} GFLOP/s", details)
                        centre_y = float(point.get("cy")) if tag(point) == "circle" else sum(
                            float(p.split(",")[1]) for p in point.get("points").split()) / len(point.get("points").split())
                        below = "below" in point.get("class").split()
                        self.assertEqual(below, gflops < y_low, (build, kernel, gflops, y_low))
                        if below:
                            self.assertLess(bottom - centre_y, 8)
                            self.assertIn("below the chart's range", details)
                        elif tag(point) == "circle":
                            self.assertAlmostEqual(centre_y, y(gflops), delta=0.6)
                        self.assertEqual("noisy" in point.get("class").split(), bool(result["noisy"]))

    def test_below_range_points_are_counted(self):
        for name, directory, docs, groups in self.each():
            with self.subTest(case=name):
                root = ET.parse(directory / "roofline.svg").getroot()
                page = (directory / "index.html").read_text()
                total = 0
                for chart in charts(root):
                    _, _, y_low = roofline_axes(chart)
                    below = [e for e in chart.iter() if "below" in (e.get("class") or "").split()]
                    total += len(below)
                    notes = [own_text(e) for e in texts(chart) if "below-note" in (e.get("class") or "")]
                    self.assertEqual(notes, [f"{len(below)} point{'s' if len(below) != 1 else ''} below the range "
                                             f"({y_low:g} GFLOP/s), drawn at the lower edge"] if below else [])
                self.assertEqual(f"{total} roofline point" in page, total > 0)
        directory, docs, groups = self.cases["a point below the range"]
        root = ET.parse(directory / "roofline.svg").getroot()
        self.assertTrue(any(e.get("data-build") == "noopt" and e.get("data-kernel") == "kernel_8_1_simple" and
                            "below" in e.get("class").split() for e in root.iter()))

    def test_labels_apart_and_inside(self):
        # The estimated boxes the canvas placed by; the browser test checks
        # the real ones.
        for name, directory, docs, groups in self.each():
            with self.subTest(case=name):
                for file in ("roofline.svg", "bandwidth.svg", "sweep.svg"):
                    if not (directory / file).exists():
                        continue
                    root = ET.parse(directory / file).getroot()
                    width, height = float(root.get("width")), float(root.get("height"))
                    boxes = []
                    for chart in charts(root):
                        top = float(re.search(r"translate\(0,([0-9.]+)\)", chart.get("transform")).group(1))
                        for e in texts(chart):
                            if "label" not in (e.get("class") or "").split():
                                continue
                            box = text_box(float(e.get("x")), float(e.get("y")) + top, own_text(e),
                                           float(e.get("font-size")), e.get("text-anchor"))
                            self.assertTrue(box.inside(Box(0, 0, width, height)), (file, own_text(e)))
                            boxes.append((box, own_text(e)))
                    for i, (a, text_a) in enumerate(boxes):
                        for b, text_b in boxes[i + 1:]:
                            self.assertFalse(a.overlaps(b, gap=0), (file, text_a, text_b))

    def test_traced_roof_geometry(self):
        directory, docs, _ = self.cases["the intensity sweep"]
        ceilings = json.loads((directory / "ceilings.json").read_text())
        root = ET.parse(directory / "sweep.svg").getroot()
        for chart, group in zip(charts(root), ceilings["groups"]):
            traced = group["intensity_sweep"]["builds"]
            self.assertEqual([b["build"] for b in traced], ["avx", "sse2"])
            for entry in traced:
                build = entry["build"]
                with self.subTest(build=build):
                    mine = [e for e in chart.iter() if f"b-{build}" in (e.get("class") or "").split()]
                    ticks = ET.Element("g")
                    ticks.extend(e for e in mine if "tick" in e.get("class").split())
                    x, y, _ = roofline_axes(ticks)
                    points = [e for e in mine if "point" in e.get("class").split()]
                    swept = [p for place in entry["levels"] for p in place["points"]]
                    self.assertEqual(len(points), len(swept))
                    for point in points:
                        place = next(p for p in entry["levels"] if p["level"] == point.get("data-level"))
                        value = next(p for p in place["points"] if p["kernel"] == point.get("data-kernel"))
                        self.assertEqual((float(point.get("data-gflops")), float(point.get("data-intensity"))),
                                         (value["gflops"], value["flops_per_byte"]))
                        if tag(point) == "circle":
                            self.assertAlmostEqual(float(point.get("cx")), x(value["flops_per_byte"]), delta=0.6)
                            self.assertAlmostEqual(float(point.get("cy")), y(value["gflops"]), delta=0.6)
                        self.assertEqual("noisy" in point.get("class").split(), value["noisy"])
                    roof = [e for e in mine if "roof" in e.get("class").split()]
                    self.assertEqual(len(roof), 1)
                    self.assertAlmostEqual(float(roof[0].get("y1")), y(entry["roof_gflops"]), delta=0.6)
                    # The model, dashed, on min(roof, the level's ceiling x intensity).
                    models = {e.get("data-level"): e for e in mine if "model" in e.get("class").split()}
                    rates = {c["level"]: c["gbytes_per_s"] for c in group["bandwidth"]}
                    swept_levels = [p["level"] for p in entry["levels"] if p["points"]]
                    self.assertEqual(sorted(models), sorted(swept_levels))
                    for level, line in models.items():
                        self.assertIn("stroke-dasharray", line.attrib)
                        for vertex in line.get("points").split():
                            px, py = map(float, vertex.split(","))
                            intensity = x.v0 * 10 ** ((px - x.a) / x.b)
                            self.assertAlmostEqual(py, y(min(entry["roof_gflops"], rates[level] * intensity)),
                                                   delta=0.8)
                    # A ridge mark at each level's fitted ridge, and none where there is none.
                    ridges = {e.get("data-level"): float(e.get("data-intensity")) for e in mine
                              if "ridge" in e.get("class").split()}
                    self.assertEqual(ridges, {p["level"]: p["ridge_intensity"] for p in entry["levels"]
                                              if p["ridge_intensity"] is not None})
                    for e in mine:
                        if "ridge" in e.get("class").split():
                            self.assertAlmostEqual(float(e.get("x1")), x(float(e.get("data-intensity"))), delta=0.6)
                    # A level whose sweep was left out says so in its panel.
                    left = [p["level"] for p in entry["levels"] if p.get("note")]
                    notes = [own_text(e) for e in mine if "not-swept" in e.get("class").split()]
                    self.assertEqual(notes, [f"{level}: sweep left out" for level in left])
        # The levels' bandwidths are 240, 200 and 60 GB/s; the fitted roof is
        # the median of the seven points clearly under their lines (470 to
        # 490 GFLOP/s): 480.
        avx = ceilings["groups"][0]["intensity_sweep"]["builds"][0]
        self.assertAlmostEqual(avx["roof_gflops"], 480)
        ridges = [(p["level"], p["ridge_intensity"] and round(p["ridge_intensity"], 6)) for p in avx["levels"]]
        self.assertEqual(ridges, [("L1", 2.0), ("L2", 2.4), ("L3", None), ("DRAM", 8.0)])
        page = (directory / "index.html").read_text()
        self.assertEqual(page.count("<title>Traced roof</title>"), 1)
        self.assertLess(page.index('<h2 id="traced-roof">'), page.index("<title>Traced roof</title>"))
        for name, other, _, _ in self.each():
            if name != "the intensity sweep":
                self.assertFalse((other / "sweep.svg").exists(), name)

    def test_page_refers_to_nothing_outside(self):
        for name, directory, docs, groups in self.each():
            with self.subTest(case=name):
                page = (directory / "index.html").read_text()
                self.assertNotRegex(page, r"(?i)https?:|//[a-z]|\bsrc\s*=|url\(|@import|<script|<link")
                self.assertEqual(sorted(set(re.findall(r'href="([^"]*)"', page))),
                                 ["ceilings.json", "results.csv", "results.json"])
                for file in ("roofline.svg", "bandwidth.svg", "sweep.svg"):
                    if not (directory / file).exists():
                        continue
                    svg = (directory / file).read_text()
                    # The namespace is a name, not a reference; nothing else may point out.
                    self.assertNotRegex(svg.replace('xmlns="http://www.w3.org/2000/svg"', ""),
                                        r"(?i)https?:|href|<script|url\(")
                    root = ET.fromstring(svg)
                    self.assertEqual(root.get("font-family"), "sans-serif")
                    background = next(e for e in root if tag(e) == "rect")
                    self.assertEqual((background.get("fill"), background.get("width")), ("#ffffff", root.get("width")))

    def test_toggles_reach_each_build_and_thread_count(self):
        for name, directory, docs, groups in self.each():
            with self.subTest(case=name):
                page = (directory / "index.html").read_text()
                builds = sorted({d["profile"]["name"] for d in docs})
                for build in builds:
                    self.assertIn(f'id="show-b-{build}"', page)
                    self.assertIn(f"#show-b-{build}:not(:checked) ~ main .b-{build} {{ display: none; }}", page)
                threads = sorted({g["threads"] for g in groups})
                self.assertEqual(page.count('id="show-t-'), len(threads) if len(threads) > 1 else 0)


if __name__ == "__main__":
    unittest.main(verbosity=2)
