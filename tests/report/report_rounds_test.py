#!/usr/bin/env python3
"""Tests of roofline-report: the robust rule that makes a point's figure of
its rounds, and the point documents made of the rounds' runs."""

import unittest

from report_fixture import KIB, LABELS, MIB, make_doc
from roofline_report.analysis.rounds import merge_rounds, point_settled, settle, unsettled


class RobustRule(unittest.TestCase):
    def test_table_of_rounds(self):
        cases = [
            # rounds' figures, figure, agreeing rounds, settled, spread (%), disagreement (%)
            ("clean rounds", [100, 101, 100.5], 100.5, [0, 1, 2], True, 0.5 / 100.5, 1 / 100.5),
            ("one disturbed among clean", [100, 60, 101, 100.5], 100.5, [0, 2, 3], True, 0.5 / 100.5,
             41 / 100.25),
            # Where no two rounds agree, the spread is half the range of all of them, never 0.
            ("one disturbed of two: unsettled, the faster kept", [100, 60], 100, [0], False, 20 / 100, 40 / 80),
            ("a high outlier is set aside too", [130, 100, 101, 100], 100, [1, 2, 3], True, 0.5 / 100,
             30 / 100.5),
            ("every round disturbed apart", [100, 80, 64], 100, [0], False, 18 / 100, 36 / 80),
            ("two groups of two: the faster", [80, 100, 81, 101], 100.5, [1, 3], True, 0.5 / 100.5, 21 / 90.5),
            ("a round without a figure", [100, None, 101], 100.5, [0, 2], True, 0.5 / 100.5, 1 / 100.5),
        ]
        for name, rounds, figure, kept, settled, spread, disagreement in cases:
            with self.subTest(name):
                rule = settle(rounds)
                self.assertAlmostEqual(rule.figure, figure)
                self.assertEqual(rule.kept, kept)
                self.assertEqual(rule.settled, settled)
                self.assertAlmostEqual(rule.spread, spread)
                self.assertAlmostEqual(rule.disagreement, disagreement)

    def test_one_round_or_none(self):
        self.assertEqual(settle([100]), (100, [0], None, False, None))
        self.assertEqual(settle([None, 0]), (None, [], None, False, None))


def rounds_of(build, array_bytes, rates):
    """The runs of one point, a round each: in round r every kernel moved
    rates[r] GB/s."""
    return [make_doc(build, array_bytes, rates={label: rate for label in LABELS}) for rate in rates]


class PointDocuments(unittest.TestCase):
    def test_a_point_of_its_rounds(self):
        disturbed = rounds_of("avx", 4 * KIB, [200, 120, 202])
        apart = rounds_of("avx", 8 * KIB, [200, 150])
        single = rounds_of("sse2", 4 * KIB, [90])
        # Interleaved, as the rounds made them.
        runs = [disturbed[0], apart[0], single[0], disturbed[1], apart[1], disturbed[2]]
        points = merge_rounds(runs, ["avx", "sse2"])
        self.assertEqual([(d["profile"]["name"], d["run"]["bytes_per_array"], d["run"]["rounds"]) for d in points],
                         [("avx", 4 * KIB, 3), ("avx", 8 * KIB, 2), ("sse2", 4 * KIB, 1)])
        first = points[0]["results"][0]
        self.assertAlmostEqual(first["gbytes_per_s_best"], 201)
        self.assertEqual(first["gbytes_per_s_interval"], [200, 202])
        self.assertAlmostEqual(first["spread"], 1 / 201)
        self.assertEqual(first["rounds"]["kept"], [0, 2])
        self.assertFalse(first["noisy"])
        second = points[1]["results"][0]
        self.assertEqual((second["gbytes_per_s_best"], second["noisy"]), (200, True))
        # One round: the program's figures and verdict as they were.
        self.assertEqual(points[2]["results"], single[0]["results"])
        self.assertEqual([point_settled(r)[0] for r in (disturbed, apart)], [True, False])
        self.assertAlmostEqual(point_settled(apart)[1], 50 / 175)
        self.assertEqual({(e["build"], e["n"], e["label"]) for e in unsettled(points)},
                         {("avx", 1024, label) for label in LABELS})


def at_clocks(build, array_bytes, rates_and_clocks):
    """The runs of one point: in round r every kernel moved rates[r] GB/s
    and the run's clock under load was clocks[r] GHz (None: not measured)."""
    runs = rounds_of(build, array_bytes, [rate for rate, _ in rates_and_clocks])
    for doc, (_, clock) in zip(runs, rates_and_clocks):
        if clock is not None:
            doc["run"]["clock_ghz_loaded"] = clock
    return runs


class TheClock(unittest.TestCase):
    def test_rounds_within_the_caches_are_compared_at_the_reports_clock(self):
        # Each point's second round ran 8 % faster on an 8 % faster clock.
        in_l1 = at_clocks("avx", 4 * KIB, [(200, 3.0), (216, 3.24)])
        in_dram = at_clocks("avx", 64 * MIB, [(20, 3.0), (21.6, 3.24)])
        other = at_clocks("sse2", 4 * KIB, [(100, 3.1), (100, 3.1)])
        points = {(d["profile"]["name"], d["run"]["n"]): d for d in merge_rounds(in_l1 + in_dram + other)}
        cases = [
            # point, figure at the report's clock (None: as measured), GB/s, settled
            ("within the caches: per cycle the rounds agree", ("avx", 512), 3.1, 200 * 3.1 / 3.0, True),
            ("from DRAM: as measured, 8 % apart, the faster kept", ("avx", 8 * MIB), None, 21.6, False),
        ]
        for name, key, clock, rate, settled in cases:
            with self.subTest(name):
                result = points[key]["results"][0]
                self.assertEqual(points[key]["run"]["report_clock_ghz"], 3.1)  # the median of all six runs
                self.assertEqual(result["rounds"]["at_clock_ghz"], clock)
                self.assertAlmostEqual(result["gbytes_per_s_best"], rate)
                self.assertEqual(result["rounds"]["settled"], settled)
                self.assertEqual(result["rounds"]["clock_ghz"], [3.0, 3.24])
        self.assertEqual([point_settled(r)[0] for r in (in_l1, in_dram)], [True, False])

    def test_a_run_without_a_clock_leaves_its_point_as_measured(self):
        runs = at_clocks("avx", 4 * KIB, [(200, 3.0), (216, None)])
        (point,) = merge_rounds(runs)
        self.assertIsNone(point["run"]["report_clock_ghz"])
        result = point["results"][0]
        self.assertEqual((result["rounds"]["at_clock_ghz"], result["gbytes_per_s_best"], result["noisy"]),
                         (None, 216, True))


if __name__ == "__main__":
    unittest.main(verbosity=2)
