#!/usr/bin/env python3
"""Tests of roofline-report: The charts."""

import json
import unittest

from report_fixture import GNUPLOT, LABELS, NO_GNUPLOT, fixture_docs, has_text, svg_texts, temporary_directory
from roofline_report.charts import _spread
from roofline_report.report import write_report
from roofline_report.units import threads_text


class FixtureLabels(unittest.TestCase):
    """Chart labels of close lines, moved apart but kept near their lines."""

    def test_spread(self):
        cases = [
            # heights, gap
            ([0.0, 0.01, 0.02, 1.0, 2.0, 2.001], 0.1),
            ([0.5, 0.2, 0.21], 0.1),
            ([3.0, 2.9, 2.95, 2.0, 2.05], 0.1),
            ([1.0], 0.1),
        ]
        for heights, gap in cases:
            with self.subTest(heights=heights):
                placed = _spread(heights, gap)
                order = sorted(range(len(heights)), key=lambda i: heights[i])
                for below, above in zip(order, order[1:]):
                    self.assertGreaterEqual(placed[above] - placed[below], gap - 1e-12)
                for height, where in zip(heights, placed):
                    self.assertLessEqual(abs(where - height), gap * len(heights))
                # Each group of labels is centred on its lines: moved apart,
                # not all pushed up.
                self.assertAlmostEqual(sum(placed), sum(heights))
                apart = all(abs(a - b) >= gap for i, a in enumerate(heights) for b in heights[i + 1:])
                if apart:
                    self.assertEqual(placed, heights)


@unittest.skipIf(GNUPLOT is None, NO_GNUPLOT)
class FixtureCharts(unittest.TestCase):
    """The charts drawn from the fixture documents."""

    def write(self, docs):
        directory = temporary_directory(self)
        raw = [json.dumps(d) for d in docs]
        groups, files, note, failed = write_report(directory, raw, docs, {}, "2025-01-02 03:04 UTC", "gnuplot")
        self.assertIsNone(note)
        self.assertFalse(failed)
        return directory, groups, files

    def test_known_levels(self):
        directory, groups, files = self.write(fixture_docs())
        self.assertIn("roofline.svg", files)
        roofline = svg_texts(directory / "roofline.svg")
        for group in groups:
            who = threads_text(group["threads"])
            for ceiling in group["bandwidth"]:
                if ceiling["gbytes_per_s"] is not None:
                    self.assertTrue(has_text(roofline, f"{ceiling['level']} {ceiling['gbytes_per_s']:.1f} GB/s",
                                             who), (ceiling["level"], who))
            for ceiling in group["compute"]:
                self.assertTrue(has_text(roofline, f"{ceiling['build']} {ceiling['gflops']:.1f} GFLOP/s", who))
        for text in ["avx build", "sse2 build", *LABELS, "ridge points", "L1-sized", "DRAM-sized",
                     "FLOP per byte", "GFLOP/s", 'Fixture, Inc. "Model 4" CPU', "2025-01-02",
                     "solid lines, small markers: 1 thread", "dashed lines, large markers: 4 threads"]:
            self.assertTrue(has_text(roofline, text), text)
        self.assertFalse(has_text(roofline, "levels unknown"))
        bandwidth = svg_texts(directory / "bandwidth.svg")
        for doc in fixture_docs():
            for label in LABELS:
                series = f"{doc['profile']['name']} {label}, {threads_text(doc['run']['threads'])}"
                self.assertTrue(has_text(bandwidth, series), series)
        for mark in ("L1d 32 KiB (1 thread)", "L1d 128 KiB (4 threads)", "L2 512 KiB (1 thread)",
                     "L2 2 MiB (4 threads)", "L3 4 MiB (1 thread); L3 4 MiB (4 threads)",
                     "working set", "GB/s"):
            self.assertTrue(has_text(bandwidth, mark), mark)

    def test_unknown_levels(self):
        directory, groups, files = self.write([d for d in fixture_docs(caches=[]) if d["run"]["threads"] == 1])
        roofline = svg_texts(directory / "roofline.svg")
        self.assertTrue(has_text(roofline, "cache levels unknown"))
        self.assertTrue(has_text(roofline, "best of all sizes (levels unknown) 320.0 GB/s"))
        self.assertTrue(has_text(roofline, "at the smallest working set"))
        for name in ("L1 ", "L2 ", "L3 ", "DRAM "):
            self.assertFalse(has_text(roofline, name, "GB/s"), name)
        bandwidth = svg_texts(directory / "bandwidth.svg")
        self.assertTrue(has_text(bandwidth, "cache sizes unknown"))
        self.assertFalse(has_text(bandwidth, "L1d"))


if __name__ == "__main__":
    unittest.main(verbosity=2)
