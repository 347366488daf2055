#!/usr/bin/env python3
"""Tests of roofline-report: the robust rule that makes a point's figure of
its rounds, and the point documents made of the rounds' runs."""

import unittest

from report_fixture import CACHES, KIB, LABELS, MIB, make_doc
from roofline_report.analysis import repeat
from roofline_report.analysis.ceilings import derive_ceilings
from roofline_report.analysis.rounds import follows_clock, merge_rounds, point_settled, settle, unsettled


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
    def test_rounds_are_compared_at_their_builds_clock_where_the_rate_follows_it(self):
        # avx's second rounds ran 8 % faster on an 8 % faster clock; the
        # wide build ran at a lower clock of its own throughout.
        runs = [*at_clocks("avx", 4 * KIB, [(200, 3.0), (216, 3.24)]),
                *at_clocks("avx", 2 * MIB, [(90, 3.0), (97.2, 3.24)]),
                *at_clocks("avx", 64 * MIB, [(20, 3.0), (21.6, 3.24)]),
                *at_clocks("avx512_fma", 4 * KIB, [(300, 2.8), (300, 2.8)])]
        points = {(d["profile"]["name"], d["run"]["bytes_per_array"]): d for d in merge_rounds(runs)}
        avx = 3.12  # the median of avx's six runs' clocks
        cases = [
            # point, kernel, the clock its figures are at (None: as measured), GB/s, settled
            ("L1: per cycle the rounds agree", ("avx", 4 * KIB), "1/16 simple", avx, 200 * avx / 3.0, True),
            ("compute-bound within the caches", ("avx", 2 * MIB), "8 fuseaware", avx, 90 * avx / 3.0, True),
            ("L3, shared by the CPUs: as measured", ("avx", 2 * MIB), "1/16 simple", None, 97.2, False),
            ("DRAM: as measured", ("avx", 64 * MIB), "1/16 simple", None, 21.6, False),
            ("a wide build at its own lower clock", ("avx512_fma", 4 * KIB), "1/16 simple", 2.8, 300, True),
        ]
        for name, key, label, clock, rate, settled in cases:
            with self.subTest(name):
                result = next(r for r in points[key]["results"] if r["label"] == label)
                self.assertEqual(result["rounds"]["at_clock_ghz"], clock)
                self.assertAlmostEqual(result["gbytes_per_s_best"], rate)
                self.assertEqual(result["rounds"]["settled"], settled)
                if clock:
                    self.assertAlmostEqual(result["bytes_per_cycle"], rate / clock)
        # What the sweep judges during the rounds is what the point keeps.
        self.assertEqual([point_settled(runs[i:i + 2])[0] for i in (0, 2, 4, 6)], [True, False, False, True])

        # The ceilings say which clock each figure is at, and per cycle.
        (group,) = derive_ceilings(list(points.values()))
        self.assertEqual(group["clocks_ghz"], {"avx": avx, "avx512_fma": 2.8})
        bandwidth = {c["level"]: c for c in group["bandwidth"]}
        self.assertEqual((bandwidth["L1"]["at_clock_ghz"], bandwidth["L1"]["per_cycle"]), (2.8, 300 / 2.8))
        self.assertEqual((bandwidth["L3"]["at_clock_ghz"], bandwidth["L3"]["per_cycle"]), (None, None))
        compute = {c["build"]: c for c in group["compute"]}
        self.assertAlmostEqual(compute["avx"]["per_cycle"], 200 / 3.0)
        rows = repeat.figures({"groups": [group]})
        self.assertEqual(rows[("clock", "avx clock GHz, 1 thread")], avx)
        self.assertAlmostEqual(rows[("per cycle", "avx FLOP/cycle, 1 thread")], 200 / 3.0)
        self.assertNotIn(("per cycle", "L3 B/cycle, 1 thread"), rows)

    def test_a_core_with_two_hardware_threads_keeps_its_own_caches(self):
        # L1 and L2 shared by a core's two threads, L3 by all eight CPUs.
        smt = [dict(c, shared_by_cpus=2 if c["level"] < 3 else 8) for c in CACHES]
        for array_bytes, follows in ((256 * KIB, True), (2 * MIB, False)):  # L2, L3
            doc = make_doc("avx", array_bytes, caches=smt, cpus=8)
            self.assertEqual(follows_clock(doc, doc["results"][0]), follows)

    def test_a_run_without_a_clock_leaves_its_point_as_measured(self):
        runs = at_clocks("avx", 4 * KIB, [(200, 3.0), (216, None)])
        (point,) = merge_rounds(runs)
        result = point["results"][0]
        self.assertEqual((result["rounds"]["at_clock_ghz"], result["gbytes_per_s_best"], result["noisy"]),
                         (None, 216, True))
        self.assertFalse(point_settled(runs)[0])


if __name__ == "__main__":
    unittest.main(verbosity=2)
