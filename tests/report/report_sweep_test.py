#!/usr/bin/env python3
"""Tests of roofline-report's intensity sweep: the size it runs at in each
band, the runs it leaves out, the traced points, and the roof and ridges fitted to them,
on the fixture's machine and small hand-made documents."""

import json
import math
import random
import sys
import unittest
from pathlib import Path
from unittest import mock

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "common"))
import kernel_table
from report_fixture import CACHES, KIB, LABELS, MIB, SWEEP_LABELS, fixture_docs, group_of, machine, make_doc
from roofline_report.running import runner
from roofline_report.running.plan import Plan
from roofline_report.running.runner import _first_round_order
from roofline_report.analysis.ceilings import derive_ceilings
from roofline_report.analysis.covered import run_covered
from roofline_report.analysis.levels import level_of, memory_levels
from roofline_report.running.plan import default_sizes, quick_sizes
from roofline_report.report import summary
from roofline_report.formats.kernel_list import sweep_pass_elements
from roofline_report.analysis.intensity_plan import (planned_sweep, second_sweep_sizes, sweep_left_out, sweep_sizes,
                                                     sweep_top)
from roofline_report.analysis.ridge_fit import Point, bootstrap, fit
from roofline_report.analysis.rounds import merge_rounds
from roofline_report.analysis.intensity_trace import trace


def sweep_rates(gflops):
    """The sweep's eight points at these GFLOP/s, lowest intensity first."""
    return dict(zip(SWEEP_LABELS, gflops))


class SweepSizes(unittest.TestCase):
    """One size per band among the planned ones, nearest the band's target."""

    def test_one_size_per_band(self):
        grid1, _ = default_sizes(machine(), 1, 1 << 40)
        grid4, _ = default_sizes(machine(), 4, 1 << 40)
        half_step = round(128 * KIB * math.sqrt(2))  # the grid's point between 128 and 256 KiB
        cases = [
            # name, threads, sizes, caches, expected array bytes per thread by level
            # One thread: half of L1's 32 KiB; the middle of L2's band (64 KiB,
            # 384 KiB] is 157 KiB, nearest the grid's 181 KiB, of L3's (1 MiB,
            # 3 MiB] 1.73 MiB, nearest 2 MiB; DRAM above 8 MiB: the smallest
            # size there, 16 MiB (the grid's steps are of 2 past 8 MiB).
            ("default, one thread", 1, grid1, CACHES,
             {"L1": 16 * KIB, "L2": half_step, "L3": 2 * MIB, "DRAM": 16 * MIB}),
            # Four threads: half of their 4 x 32 KiB of L1, L2 (256 KiB,
            # 1.5 MiB], L3's band empty, DRAM above 8 MiB; per thread, a
            # quarter of the team's.
            ("default, four threads", 4, grid4, CACHES, {"L1": 16 * KIB, "L2": half_step, "DRAM": 4 * MIB}),
            ("quick, one thread", 1, quick_sizes(machine(), 1, 1 << 40)[0], CACHES, None),
            # A list with nothing in L2 or L3: those bands go without.
            ("--sizes 4KiB,64MiB", 1, [512, 8 * MIB], CACHES, {"L1": 4 * KIB, "DRAM": 64 * MIB}),
            # Ties in ratio go to the smaller size: 8 and 32 KiB around 16 KiB.
            ("a tie", 1, [1024, 4096], CACHES, {"L1": 8 * KIB}),
            ("caches unknown", 1, [256, 4096, 8 * MIB], [], {"smallest": 2 * KIB, "largest": 64 * MIB}),
            ("no sizes", 1, [], CACHES, {}),
        ]
        for name, threads, sizes, caches, expected in cases:
            with self.subTest(case=name):
                chosen = sweep_sizes(machine(caches), threads, sizes)
                levels = memory_levels(machine(caches), threads)
                for place, n in chosen.items():
                    self.assertIn(n, sizes)
                    if levels is not None:
                        # The sweep's one array, for the whole team, lies in the band.
                        self.assertEqual(level_of(threads * 8 * n, levels), place)
                if levels is not None:
                    # Every band that holds one of the sizes' one-array working sets gets one.
                    self.assertEqual(set(chosen), {level_of(threads * 8 * n, levels) for n in sizes} - {None})
                if expected is not None:
                    self.assertEqual({place: 8 * n for place, n in chosen.items()},
                                     {place: 8 * round(b / 8) for place, b in expected.items()})

    def test_whole_passes_of_every_build(self):
        # The tool's multiple, read from the build's kernel table, is one of
        # whole passes of every build that lays the sweep's loop out, and
        # no larger than their product needs.
        step = sweep_pass_elements()
        counts = {n for k in kernel_table.load() if k["set"] == "sweep"
                  for n in k["elements_per_pass"].values() if n}
        self.assertTrue(counts)
        for count in counts:
            self.assertEqual(step % count, 0, count)
        self.assertEqual(step, math.lcm(*counts))

    def test_planned_sweep_runs_on_whole_passes(self):
        # The runs that carry the sweep move to the nearest multiple of the
        # widest build's three streams of whole passes, in the same band;
        # every other size stays as planned.
        for threads in (1, 4):
            with self.subTest(threads=threads):
                grid, _ = default_sizes(machine(), threads, 1 << 40)
                sizes, chosen = planned_sweep(machine(), threads, grid)
                levels = memory_levels(machine(), threads)
                before = sweep_sizes(machine(), threads, grid)
                self.assertEqual(set(chosen), set(before))
                for place, n in chosen.items():
                    self.assertEqual(n % sweep_pass_elements(), 0)
                    self.assertLess(abs(n - before[place]), sweep_pass_elements())
                    self.assertEqual(level_of(threads * 8 * n, levels), place)
                self.assertEqual(sorted(sizes), sorted((set(grid) - set(before.values())) | set(chosen.values())))
                self.assertIn(16 * KIB // 8 - 32, sizes)  # 2048 elements become 2016

    def test_a_second_size_in_each_band(self):
        # The default plan has more than one size in each band: the sweep
        # runs at a second one there, on whole passes, in the same band; a
        # band with one size (DRAM of --sizes 4KiB,64MiB) gets none. Two
        # threads see an L3 band of only 2 to 3 MiB.
        for threads in (1, 2, 4):
            with self.subTest(threads=threads):
                grid, _ = default_sizes(machine(), threads, 1 << 40)
                sizes, chosen = planned_sweep(machine(), threads, grid)
                second = second_sweep_sizes(machine(), threads, sizes, chosen)
                levels = memory_levels(machine(), threads)
                self.assertEqual(set(second), set(chosen))
                for place, n in second.items():
                    self.assertNotEqual(n, chosen[place])
                    self.assertEqual(n % sweep_pass_elements(), 0)
                    self.assertEqual(level_of(threads * 8 * n, levels), place)
        sparse = [512, 8 * MIB]
        self.assertEqual(second_sweep_sizes(machine(), 1, sparse, sweep_sizes(machine(), 1, sparse), move=False), {})

    def test_a_sparse_plan_gets_its_own_l1_size(self):
        # --quick's L1 size is an eighth of L1 (4 KiB of 32): the sweep gets a
        # run of its own at half of L1, and the quick size stays.
        quick, _ = quick_sizes(machine(), 1, 1 << 40)
        sizes, chosen = planned_sweep(machine(), 1, quick)
        before = sweep_sizes(machine(), 1, quick)
        self.assertEqual(8 * before["L1"], 4 * KIB)
        self.assertEqual(chosen["L1"], 2016)
        moved = {before[k] for k in before if k != "L1"}
        self.assertEqual(sorted(sizes), sorted((set(quick) - moved) | set(chosen.values())))


INTENSITIES = [1 / 8, 1 / 4, 1 / 2, 1, 2, 4, 8, 16]


def synthetic(roof, bandwidths, factors=None):
    """The sweep's points of one build at every level: min(roof, bandwidth x
    intensity), point k of a level times factors[k] when given."""
    return [Point(level, i, min(roof, bw * i) * (factors[k] if factors else 1.0))
            for level, bw in bandwidths.items() for k, i in enumerate(INTENSITIES)]


class RidgeFit(unittest.TestCase):
    """The roof and the levels' bandwidths fitted to synthetic sweeps."""

    LEVELS = {"L1": 400.0, "L2": 200.0, "L3": 100.0, "DRAM": 30.0}

    def test_table_of_sweeps(self):
        noise = [1.1, 0.9, 1.1, 0.9, 0.9, 1.1, 0.9, 1.1]
        no_l2 = {k: v for k, v in self.LEVELS.items() if k != "L2"}
        cases = [
            # name, points, roof, bandwidths, tolerance (share)
            ("clean", synthetic(60, self.LEVELS), 60, self.LEVELS, 1e-9),
            ("noise of 10 %", synthetic(60, self.LEVELS, noise), 60, self.LEVELS, 0.10),
            ("a missing level", synthetic(60, no_l2), 60, no_l2, 1e-9),
            ("a point above the roof", synthetic(60, self.LEVELS) + [Point("L1", 4, 150), Point("DRAM", 16, 200)],
             60, self.LEVELS, 1e-9),
            ("a disturbed point below it", synthetic(60, self.LEVELS) + [Point("L2", 8, 20)], 60, self.LEVELS,
             1e-9),
            # DRAM's ridge past the sweep's highest intensity: no point on
            # the roof there, the other levels set it.
            ("a level that never reaches the roof", synthetic(60, dict(self.LEVELS, DRAM=3.0)), 60,
             dict(self.LEVELS, DRAM=3.0), 1e-9),
        ]
        for name, points, roof, bandwidths, tolerance in cases:
            with self.subTest(case=name):
                fitted = fit(points)
                self.assertLessEqual(abs(fitted.roof / roof - 1), tolerance, fitted)
                self.assertEqual(set(fitted.bandwidth), set(bandwidths))
                for level, bw in bandwidths.items():
                    self.assertLessEqual(abs(fitted.bandwidth[level] / bw - 1), tolerance, (level, fitted))
                    self.assertAlmostEqual(fitted.ridge[level], fitted.roof / fitted.bandwidth[level])
                    # Within both errors of the true ridge.
                    self.assertLessEqual(abs(fitted.ridge[level] / (roof / bw) - 1), 2.2 * tolerance + 1e-9)

    def test_nothing_on_the_roof(self):
        # Every point bandwidth-bound: no roof, no ridge, the bandwidth still.
        fitted = fit([Point("DRAM", i, 2.0 * i) for i in INTENSITIES])
        self.assertIsNone(fitted.roof)
        self.assertAlmostEqual(fitted.bandwidth["DRAM"], 2.0)
        self.assertEqual(fitted.ridge, {"DRAM": None})
        self.assertEqual(fit([]), (None, {}, {}, {}))

    def test_interval_over_rounds(self):
        # Rounds that agree give an interval of nothing; rounds of 2 % apart
        # one that holds the figure, no wider than the rounds are apart.
        same = [(p.level, p.intensity, [p.gflops] * 3) for p in synthetic(60, self.LEVELS)]
        central, interval = bootstrap(same)
        self.assertAlmostEqual(interval.roof[0], interval.roof[1])
        self.assertAlmostEqual(central.roof, 60)
        apart = [(p.level, p.intensity, [p.gflops * 0.98, p.gflops, p.gflops * 1.02])
                 for p in synthetic(60, self.LEVELS)]
        central, interval = bootstrap(apart)
        for value, (low, high) in [(central.roof, interval.roof)] + [(central.ridge[k], interval.ridge[k])
                                                                      for k in self.LEVELS]:
            self.assertLessEqual(low, value * 1.0001)
            self.assertGreaterEqual(high, value * 0.9999)
            self.assertLess(high / low, 1.045 ** 2)


class Trace(unittest.TestCase):
    """The traced roof of fixture runs: avx's compute ceiling is 500 GFLOP/s
    (8 fuseaware at 4 KiB), L1 300 GB/s, DRAM 60 GB/s."""

    L1 = [30, 60, 120, 240, 460, 470, 480, 490]   # 300 GB/s x intensity, up to the roof
    DRAM = [7, 15, 30, 60, 120, 240, 460, 470]    # 60 GB/s x intensity: DRAM's ridge at 8

    def docs(self):
        docs = fixture_docs()
        docs.append(make_doc("avx", 16 * KIB, sweep=sweep_rates(self.L1)))
        docs.append(make_doc("avx", 16 * MIB, sweep=sweep_rates(self.DRAM)))
        # Past L1 but not more than twice it: counts for no level.
        docs.append(make_doc("avx", 48 * KIB, sweep=sweep_rates([999] * 8)))
        return docs

    def test_points_model_and_ridges(self):
        docs = self.docs()
        group = group_of(derive_ceilings(docs), 1)
        traced = trace(docs, group)
        self.assertEqual([b["build"] for b in traced["builds"]], ["avx"])
        avx = traced["builds"][0]
        # The fitted roof: the median of the four points clearly on it, L1's
        # 470, 480 and 490 and DRAM's 470 (in log space), not the compute
        # ceiling's 500; the levels' lines 240 and 60 GB/s.
        roof = math.sqrt(470 * 480)
        self.assertAlmostEqual(avx["roof_gflops"], roof)
        self.assertAlmostEqual(avx["compute_ceiling_gflops"], 500)
        self.assertEqual([(p["level"], p["bytes_per_array"]) for p in avx["levels"]], [("L1", 16 * KIB), ("DRAM", 16 * MIB)])
        l1, dram = avx["levels"]
        self.assertEqual([p["flops_per_byte"] for p in l1["points"]], [f / 16 for f in (2, 4, 8, 16, 32, 64, 128, 256)])
        for place, gflops, rate, fitted in ((l1, self.L1, 300, 240), (dram, self.DRAM, 60, 60)):
            with self.subTest(level=place["level"]):
                self.assertEqual(place["bandwidth_gbytes_per_s"], rate)
                for point, value in zip(place["points"], gflops):
                    self.assertAlmostEqual(point["gflops"], value)
                    self.assertAlmostEqual(point["model_gflops"], min(roof, rate * point["flops_per_byte"]))
                self.assertAlmostEqual(place["fitted_bandwidth_gbytes_per_s"], fitted)
                self.assertAlmostEqual(place["ridge_intensity"], roof / fitted)
                self.assertAlmostEqual(place["model_ridge_intensity"], roof / rate)
                # One round of each point: no interval.
                self.assertIsNone(place["ridge_interval"])
        # DRAM: 7 of the model's 7.5 at 1/8 is the lowest ratio, the points on the model the highest.
        self.assertAlmostEqual(dram["measured_over_model"][0], min(g / min(roof, 60 * f / 16) for g, f in
                                                                   zip(self.DRAM, (2, 4, 8, 16, 32, 64, 128, 256))))
        self.assertAlmostEqual(dram["measured_over_model"][1], 1.0)

    def test_runs_the_dram_ceiling_set_aside_trace_no_dram_points(self):
        # avx at 16 MiB: its 1/16 simple, 95 GB/s, is over 1.5 times the 20
        # at the largest arrays, set aside as served by a cache, and its
        # sweep's 999s with it; with a further DRAM size the level keeps
        # that size's points, without one it keeps none and says why. Its
        # 1/16 fuseaware set aside instead (200 against 50) touches three
        # arrays, not the sweep's one: the run keeps its points.
        simple, fuseaware = {"1/16 simple": 95}, {"1/16 fuseaware": 200}
        for rates, further, sizes, fitted in ((simple, True, [32 * MIB], 60), (simple, False, [], None),
                                              (fuseaware, False, [16 * MIB], "kept")):
            with self.subTest(rates=rates, further_dram_size=further):
                docs = fixture_docs()
                docs.append(make_doc("avx", 16 * KIB, sweep=sweep_rates(self.L1)))
                docs.append(make_doc("avx", 16 * MIB, rates=rates, sweep=sweep_rates([999] * 8)))
                if further:
                    docs.append(make_doc("avx", 32 * MIB, sweep=sweep_rates(self.DRAM)))
                group = group_of(derive_ceilings(docs), 1)
                dram_ceiling = next(c for c in group["bandwidth"] if c["level"] == "DRAM")
                self.assertIn(("avx", 2 * MIB), [(a["build"], a["n"]) for a in dram_ceiling["set_aside"]])
                dram = next(p for p in trace(docs, group)["builds"][0]["levels"] if p["level"] == "DRAM")
                self.assertEqual([s["bytes_per_array"] for s in dram["sizes"]], sizes)
                if fitted is None:
                    self.assertIsNone(dram["fitted_bandwidth_gbytes_per_s"])
                    self.assertEqual(dram["points"], [])
                    self.assertIn("set aside by the DRAM ceiling's rule", dram["note"])
                elif fitted == "kept":
                    self.assertEqual([round(p["gflops"]) for p in dram["points"]], [999] * 8)
                else:
                    self.assertAlmostEqual(dram["fitted_bandwidth_gbytes_per_s"], fitted)

    def test_the_roof_is_fitted_to_the_sweep_not_taken_from_the_compute_ceiling(self):
        # The sweep's high-intensity kernels are compute-bound too: the roof
        # is what they reach (the median of L1's 540, 580 and 600 and DRAM's
        # 470, clearly on it), not the compute ceiling (500), nor their best.
        docs = fixture_docs()
        docs.append(make_doc("avx", 16 * KIB, sweep=sweep_rates([30, 60, 120, 240, 460, 540, 580, 600])))
        docs.append(make_doc("avx", 16 * MIB, sweep=sweep_rates(self.DRAM)))
        avx = trace(docs, group_of(derive_ceilings(docs), 1))["builds"][0]
        roof = math.sqrt(540 * 580)
        self.assertAlmostEqual(avx["compute_ceiling_gflops"], 500)
        self.assertAlmostEqual(avx["roof_gflops"], roof)
        l1, dram = avx["levels"]
        self.assertAlmostEqual(l1["ridge_intensity"], roof / 240)
        self.assertAlmostEqual(dram["ridge_intensity"], roof / 60)
        self.assertAlmostEqual(l1["points"][-1]["model_gflops"], roof)
        self.assertAlmostEqual(dram["model_ridge_intensity"], roof / 60)

    def test_two_sizes_of_a_level_and_rounds_give_intervals(self):
        # Two sizes in L1, each in three rounds 2 % apart: both sizes' points
        # join the fit, and the roof and ridges get intervals holding them.
        runs = fixture_docs()
        for factor in (0.98, 1.0, 1.02):
            for array_bytes in (16 * KIB, 8 * KIB):
                runs.append(make_doc("avx", array_bytes, sweep=sweep_rates([g * factor for g in self.L1])))
        docs = merge_rounds(runs, ["avx", "sse2"])
        avx = trace(docs, group_of(derive_ceilings(docs), 1))["builds"][0]
        (l1,) = avx["levels"]
        self.assertEqual([s["bytes_per_array"] for s in l1["sizes"]], [8 * KIB, 16 * KIB])
        low, high = avx["roof_interval"]
        self.assertLessEqual(low, avx["roof_gflops"])
        self.assertGreaterEqual(high, avx["roof_gflops"])
        self.assertLessEqual(high / low, 1.02 / 0.98 + 1e-9)
        self.assertGreater(avx["roof_spread"], 0)
        self.assertLessEqual(l1["ridge_interval"][0], l1["ridge_intensity"])
        self.assertGreaterEqual(l1["ridge_interval"][1], l1["ridge_intensity"])

    def test_left_out_and_unswept(self):
        docs = self.docs()
        group = group_of(derive_ceilings(docs), 1)
        left_out = [{"build": "avx", "threads": 1, "n": 2 * MIB // 8, "reason": "left out: because"}]
        avx = trace(docs, group, left_out)["builds"][0]
        self.assertEqual([p["level"] for p in avx["levels"]], ["L1", "L3", "DRAM"])
        self.assertEqual((avx["levels"][1]["points"], avx["levels"][1]["ridge_intensity"], avx["levels"][1]["note"]),
                         ([], None, "left out: because"))
        # Without --sweep: no build, and the summary says nothing of a traced roof.
        plain = fixture_docs()
        groups = derive_ceilings(plain)
        self.assertEqual(trace(plain, group_of(groups, 1))["builds"], [])

    def test_summary_line_per_build(self):
        docs = self.docs()
        groups = derive_ceilings(docs)
        for group in groups:
            group["intensity_sweep"] = trace(docs, group)
        sweep = {"runs": 9, "builds": ["avx", "sse2"], "sizes_n": [512, 8388608], "threads": [1, 4], "seconds": 3}
        text = summary(groups, machine(), Path("/tmp/report"), ["results.json"], sweep)
        lines = text.splitlines()
        head = next(i for i, line in enumerate(lines) if line.startswith("Traced roof, 1 thread"))
        self.assertEqual(lines[head + 1].split(), ["build", "roof", "GFLOP/s", "L1", "ridge", "DRAM", "ridge",
                                                   "DRAM", "measured", "/", "model"])
        roof = math.sqrt(470 * 480)
        self.assertEqual(lines[head + 2].split()[:4], ["avx", f"{roof:.1f}", f"{roof / 240:.2g}", f"{roof / 60:.2g}"])
        self.assertEqual(sum(line.startswith("Traced roof") for line in lines), 1)


class LeftOut(unittest.TestCase):
    """A build whose sweep reached less than what a band's measured memory
    feeds at 1/8 FLOP/B, by COMPUTE_BOUND_MARGIN, and reached its roof at
    1/8 FLOP/B already, sweeps no further there."""

    def test_cases(self):
        fast = fixture_docs()  # one thread: 300 GB/s in L1, 320 in L2, 90 in L3, 60 in DRAM; four: 700 in L2
        cases = [
            # name, threads, the build's earlier sweep (GFLOP/s), bytes per array, left out
            ("slow build, DRAM", 1, [1] * 8, 16 * MIB, True),     # 60 x 1/8 = 7.5 >= 2 x 1
            ("slow build, L2", 1, [1] * 8, 128 * KIB, True),      # 320 x 1/8
            ("just inside the margin", 1, [3.74] * 8, 16 * MIB, True),  # 7.5 > 2 x 3.74
            ("past the margin", 1, [3.76] * 8, 16 * MIB, False),
            ("fast build", 1, [30, 60, 120, 240, 460, 470, 480, 490], 16 * MIB, False),
            # L2 feeds 320 x 1/8 = 40 >= 2 x 19, but the build's own 1/8 ran
            # at half its roof: held by its own loads and stores, not known
            # to be compute-bound at L2.
            ("narrow build, held below its roof at 1/8", 1, [9.5, 14, 19, 19, 19, 19, 19, 19], 128 * KIB, False),
            ("its 1/8 just above 0.8 of its roof", 1, [15.3, 17, 19, 19, 19, 19, 19, 19], 128 * KIB, True),
            ("its 1/8 just below 0.8 of its roof", 1, [15.1, 17, 19, 19, 19, 19, 19, 19], 128 * KIB, False),
            ("between bands", 1, [1] * 8, 6 * MIB, False),
            # Four threads: nothing memory-bound measured in the team's L1 yet;
            # L2 (256 KiB to 1.5 MiB for the team) fed 700 GB/s.
            ("nothing measured in the band", 4, [1] * 8, 64 * KIB, False),
            ("four threads, L2", 4, [1] * 8, 1536 * KIB, True),
        ]
        for name, threads, earlier, array_bytes, left in cases:
            with self.subTest(case=name):
                docs = fast + [make_doc("noopt", 4 * KIB * threads, threads, sweep=sweep_rates(earlier))]
                reason = sweep_left_out(docs, "noopt", array_bytes // 8, threads)
                self.assertEqual(reason is not None, left, reason)
                if left:
                    self.assertIn("every point would be compute-bound", reason)
                    self.assertIn("(measured with avx)" if threads == 4 else "(measured with", reason)

    def test_without_an_earlier_sweep_the_sweep_runs(self):
        # The build's first sweep, whatever the others measured.
        self.assertIsNone(sweep_left_out(fixture_docs(), "avx", 16 * MIB // 8, 1))
        self.assertIsNone(sweep_left_out([], "avx", 16 * MIB // 8, 1))
        # Another build's sweep says nothing of this one.
        docs = fixture_docs() + [make_doc("sse2", 4 * KIB, sweep=sweep_rates([1] * 8))]
        self.assertIsNone(sweep_left_out(docs, "avx", 16 * MIB // 8, 1))
        # Nor does a sweep of the build with another thread count.
        docs = fixture_docs() + [make_doc("avx", 4 * KIB, threads=4, sweep=sweep_rates([1] * 8))]
        self.assertIsNone(sweep_left_out(docs, "avx", 16 * MIB // 8, 1))


class SweepTop(unittest.TestCase):
    """A DRAM run times the sweep only up to its first intensity at which
    DRAM certainly feeds twice the build's roof; above it every point is
    compute-bound."""

    def test_cases(self):
        fast = fixture_docs()  # DRAM feeds one thread 60 GB/s, four threads 80
        cases = [
            # name, threads, the build's earlier sweep (GFLOP/s), bytes per array, FLOPs per element kept
            ("slow build: 60 x 1/8 >= 2 x 1", 1, [1] * 8, 16 * MIB, 2),
            # 60 x 1/8 >= 2 x 2, but the build's own 1/8 and 1/4 ran below
            # 0.8 of its roof: the first point kept on the roof is 1/2.
            ("held below its roof at 1/8 and 1/4 by its own loads", 1, [0.5, 1, 2, 2, 2, 2, 2, 2], 16 * MIB, 8),
            ("60 x 1/2 >= 2 x 10 first at 1/2", 1, [3, 6, 10, 10, 10, 10, 10, 10], 16 * MIB, 8),
            ("just inside the margin at 1/2", 1, [3, 6, 14.9] + [14.9] * 5, 16 * MIB, 8),
            ("just past it: 1 FLOP/B", 1, [3, 6, 15.1] + [15.1] * 5, 16 * MIB, 16),
            ("only the highest is compute-bound for sure", 1, [30, 60, 120, 240, 460, 470, 480, 480], 16 * MIB,
             None),
            ("fast build: none", 1, [30, 60, 120, 240, 460, 470, 480, 490], 16 * MIB, None),
            ("a cache's band is never cut", 1, [1] * 8, 128 * KIB, None),
            ("between bands", 1, [1] * 8, 6 * MIB, None),
            ("four threads: the team's DRAM fed 80 GB/s, 80 x 1/4 >= 2 x 10", 4, [10] * 8, 16 * MIB, 4),
            ("one thread's 60 GB/s: 1/2", 1, [10] * 8, 16 * MIB, 8),
        ]
        for name, threads, earlier, array_bytes, kept in cases:
            with self.subTest(case=name):
                docs = fast + [make_doc("noopt", 4 * KIB * threads, threads, sweep=sweep_rates(earlier))]
                top = sweep_top(docs, "noopt", array_bytes // 8, threads)
                self.assertEqual(top and top[0], kept, top)
                if kept:
                    self.assertIn("FLOP/B left out: every such point would be compute-bound", top[1])
        # Without the build's own sweep at this thread count, the whole sweep.
        self.assertIsNone(sweep_top(fixture_docs(), "noopt", 16 * MIB // 8, 1))
        docs = fixture_docs() + [make_doc("sse2", 4 * KIB, sweep=sweep_rates([1] * 8))]
        self.assertIsNone(sweep_top(docs, "noopt", 16 * MIB // 8, 1))
        self.assertIsNone(sweep_top([], "noopt", 16 * MIB // 8, 1))
        # Nothing measured in DRAM's band yet: the whole sweep.
        self.assertIsNone(sweep_top([make_doc("noopt", 4 * KIB, sweep=sweep_rates([1] * 8))], "noopt", 16 * MIB // 8, 1))

    def test_later_rounds_time_the_sweep_up_to_the_top(self):
        # noopt and avx at 4 KiB (L1) and 16 MiB (DRAM), each with the
        # sweep. Once DRAM and noopt's sweep are measured, noopt's DRAM runs
        # time the sweep up to 1/2 FLOP/B (8 FLOPs per element): DRAM feeds
        # 60 GB/s, 60 x 1/2 >= 2 x noopt's 10 GFLOP/s. noopt's later L1
        # runs reach 16, which would put the top at 1 FLOP/B; the point
        # keeps its first top, so that each kernel it times has every round.
        plan = [Plan(build, 1, array_bytes // 8, True) for build in ("noopt", "avx")
                for array_bytes in (4 * KIB, 16 * MIB)]
        made = []

        def program(path, n, samples, min_time, threads, limit, build, sweep, launcher, pinning, sweep_most=None):
            roof = 16 if any((b, m) == ("noopt", 512) for b, m, *_ in made) else 10
            made.append((build, n, sweep, sweep_most))
            doc = make_doc(build, 8 * n, rates={label: 60.0 for label in LABELS},
                           sweep=sweep_rates([3, 6, roof, roof, roof, roof, roof, roof] if build == "noopt"
                                             else [8, 16, 30, 60, 120, 240, 300, 300]) if sweep else None)
            if sweep_most:
                doc["results"] = [r for r in doc["results"]
                                  if r["bound"] != "either" or r["flops_per_element"] <= sweep_most]
            return json.dumps(doc), doc

        left_out = []
        with mock.patch.object(runner, "run_program", program):
            swept = runner.run_size_sweep({"noopt": Path("noopt"), "avx": Path("avx")}, plan, 3, 0.001,
                                          runner.Progress(), left_out=left_out, machine=machine(), seed=1)
        dram = [(sweep, most) for build, n, sweep, most in made if (build, n) == ("noopt", 2 * MIB)]
        self.assertGreaterEqual(len(dram), 2)
        self.assertEqual(dram[1:], [(True, 8)] * (len(dram) - 1))
        # Nothing else is cut: avx's sweeps, and noopt's in L1.
        self.assertTrue(all(most is None for build, n, sweep, most in made if build == "avx" or n == 512))
        (cut,) = [e for e in left_out if e.get("sweep_most_flops")]
        self.assertEqual((cut["build"], cut["n"], cut["sweep_most_flops"]), ("noopt", 2 * MIB, 8))
        self.assertIn("above 1/2 FLOP/B left out", cut["reason"])
        self.assertTrue(cut["reason"].endswith("in every round" if dram[0] == (True, 8) else "from round 2 on"))
        # The point keeps the kernels its rounds timed; the dearer ones, in
        # one round only, are no figure.
        points = {(d["profile"]["name"], d["run"]["n"]): d for d in merge_rounds(swept.docs)}
        kept = [r["flops_per_element"] for r in points[("noopt", 2 * MIB)]["results"] if r["bound"] == "either"]
        self.assertEqual(kept, [2, 4, 8])
        # The traced roof says so at the level.
        merged = merge_rounds(swept.docs)
        place = next(p for b in trace(merged, group_of(derive_ceilings(merged), 1), [cut])["builds"]
                     if b["build"] == "noopt" for p in b["levels"] if p["level"] == "DRAM")
        self.assertEqual(len(place["points"]), 3)
        self.assertIn("the sweep's points above 1/2 FLOP/B left out", place["note"])


class SweepLeftOutLater(unittest.TestCase):
    def test_a_sweep_made_before_its_level_was_measured_is_left_out_of_the_later_rounds(self):
        # One thread, noopt and avx at 4 KiB (L1) and 16 MiB (DRAM), each
        # with the sweep, in a first round where noopt's DRAM run comes
        # before avx's, so that nothing has measured what DRAM feeds yet.
        plan = [Plan(build, 1, array_bytes // 8, True) for build in ("noopt", "avx")
                for array_bytes in (4 * KIB, 16 * MIB)]
        seed = next(seed for seed in range(100)
                    if [p.build for p in _first_round_order(plan, machine(), random.Random(seed)) if p.n == 2 * MIB]
                    == ["noopt", "avx"])
        made = []

        def program(path, n, samples, min_time, threads, limit, build, sweep, *rest):
            made.append((build, n, sweep))
            doc = make_doc(build, 8 * n, rates={label: 60.0 for label in LABELS},
                           sweep=sweep_rates([1] * 8 if build == "noopt" else [8, 16, 30, 60, 120, 240, 300, 300])
                           if sweep else None)
            return json.dumps(doc), doc

        left_out = []
        with mock.patch.object(runner, "run_program", program):
            swept = runner.run_size_sweep({"noopt": Path("noopt"), "avx": Path("avx")}, plan, 3, 0.001,
                                          runner.Progress(), left_out=left_out, machine=machine(), seed=seed)
        self.assertEqual([sweep for build, n, sweep in made if (build, n) == ("noopt", 2 * MIB)][:2], [True, False])
        # Every other sweep goes on: avx's, and noopt's in L1, its first
        # and the one the rule judges its others by.
        self.assertTrue(all(sweep for build, n, sweep in made if build == "avx" or n == 512))
        (later,) = [e for e in left_out if "made in the first round only" in e["reason"]]
        self.assertEqual((later["build"], later["n"], later["only_the_sweep"]), ("noopt", 2 * MIB, True))
        # Its one round of the sweep is no figure; its other kernels' rounds are.
        points = {(d["profile"]["name"], d["run"]["n"]): d for d in merge_rounds(swept.docs)}
        sweeps = {key: sum(r["bound"] == "either" for r in d["results"]) for key, d in points.items()}
        self.assertEqual((sweeps[("noopt", 2 * MIB)], sweeps[("noopt", 512)]), (0, len(SWEEP_LABELS)))
        self.assertGreater(points[("noopt", 2 * MIB)]["run"]["rounds"], 1)


class Covered(unittest.TestCase):
    """A run whose every kernel, past L1, is fed by its level at twice the
    rate the build reached with it is not made."""

    def test_first_round_order(self):
        # Level by level from L1 outwards, shuffled within each; in DRAM
        # (above 8 MiB) every build's largest arrays first, so that what
        # DRAM feeds is judged against them. Sizes are the team's: four
        # threads' 64 MiB are 16 MiB each. Without cache sizes, smallest
        # first and no DRAM.
        cases = [
            # threads, caches, plan's array bytes, expected order of sizes (sorted within brackets)
            (1, CACHES, (4 * KIB, 16 * MIB, 32 * MIB, 64 * MIB), [[4 * KIB] * 2, [64 * MIB] * 2,
                                                                 [16 * MIB] * 2 + [32 * MIB] * 2]),
            (4, CACHES, (16 * KIB, 16 * MIB, 64 * MIB), [[16 * KIB] * 2, [64 * MIB] * 2, [16 * MIB] * 2]),
            (1, [], (4 * KIB, 16 * MIB, 64 * MIB), [[4 * KIB] * 2, [16 * MIB] * 2, [64 * MIB] * 2]),
        ]
        for threads, caches, sizes, expected in cases:
            plan = [Plan(build, threads, array_bytes // 8, False) for build in ("avx", "sse2") for array_bytes in sizes]
            orders = set()
            for seed in range(20):
                order = [(p.build, 8 * p.n) for p in _first_round_order(plan, machine(caches), random.Random(seed))]
                with self.subTest(threads=threads, caches=len(caches), seed=seed):
                    got, at = [], 0
                    for group in expected:
                        got.append(sorted(size for _, size in order[at:at + len(group)]))
                        at += len(group)
                    self.assertEqual(got, expected)
                    self.assertEqual(sorted(order), sorted((p.build, 8 * p.n) for p in plan))
                orders.add(tuple(order[-len(expected[-1]):]))
            # DRAM's smaller arrays (or the largest, without cache sizes)
            # are shuffled too.
            self.assertGreater(len(orders), 1, (threads, caches))

    def test_cases(self):
        fast = fixture_docs()  # one thread: 300 GB/s in L1, 320 in L2, 90 in L3, 60 in DRAM
        slow = {label: 1.0 for label in ("1/16 simple", "1/16 fuseaware", "8 simple", "8 fuseaware", "1/8 vo")}
        # 1 GB/s is 1/16 GFLOP/s for 1/16 simple; 8 simple at 1 GB/s is 1 GFLOP/s
        # at 1 FLOP per byte, which DRAM's 60 GB/s feeds 60 times over.
        cases = [
            # name, the build's earlier runs (bytes per array, GB/s by label), array bytes, covered
            ("slow build, DRAM", [(4 * KIB, slow)], 16 * MIB, True),
            ("slow build, L2", [(4 * KIB, slow)], 128 * KIB, True),
            # 48 KiB: past L1, not yet L2's band: served by L2 at best.
            ("slow build, between L1 and L2", [(4 * KIB, slow)], 48 * KIB, True),
            # One kernel (1/16 simple, one array) still in L1: the run gives figures.
            ("slow build, in L1", [(4 * KIB, slow)], 16 * KIB, False),
            # 1/16 simple at 35 GB/s: DRAM's 60 feeds it less than twice over.
            ("one kernel near DRAM's rate", [(4 * KIB, dict(slow, **{"1/16 simple": 35}))], 16 * MIB, False),
            ("one kernel near L2's rate", [(4 * KIB, dict(slow, **{"1/16 fuseaware": 200}))], 128 * KIB, False),
            ("no earlier run of the build", [], 16 * MIB, False),
        ]
        for name, earlier, array_bytes, covered in cases:
            with self.subTest(case=name):
                docs = fast + [make_doc("noopt", b, 1, rates) for b, rates in earlier]
                reason = run_covered(docs, "noopt", array_bytes // 8, 1)
                self.assertEqual(reason is not None, covered, reason)
                if covered:
                    self.assertIn("every kernel would be compute-bound", reason)
        # Without cache sizes nothing is known to be past L1.
        unknown = fixture_docs(caches=[]) + [make_doc("noopt", 4 * KIB, 1, slow, caches=[])]
        self.assertIsNone(run_covered(unknown, "noopt", 16 * MIB // 8, 1))


if __name__ == "__main__":
    unittest.main(verbosity=2)
