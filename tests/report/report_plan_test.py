#!/usr/bin/env python3
"""Tests of roofline-report: --sizes and the sweeps the tool plans."""

import math
import unittest

from report_fixture import CACHES, KERNELS, KIB, MIB, SWEEP_KERNELS, machine
from roofline_report.formats.csvfile import cache_summary
from roofline_report.errors import UsageError
from roofline_report.analysis.levels import band_is_empty, level_of, memory_levels
from roofline_report.running.plan import TimeModel, _elements, _grid_bytes, default_sizes, quick_sizes
from roofline_report.units import parse_sizes


class FixtureTimeModel(unittest.TestCase):
    """The prediction before any run is made: the kernel table's kernels,
    each calibrated and sampled, and the bytes and FLOPs they move."""

    def test_prior_comes_from_the_kernel_table(self):
        samples, min_time = 3, 0.001
        model = TimeModel(samples, min_time)
        per_kernel = (2 + 1.5 * samples) * min_time
        self.assertTrue(KERNELS and SWEEP_KERNELS)
        self.assertAlmostEqual(model.fixed[False], len(KERNELS) * per_kernel + 0.02)
        self.assertAlmostEqual(model.fixed[True], (len(KERNELS) + len(SWEEP_KERNELS)) * per_kernel + 0.02)
        # Per byte of one array: the arrays' worth of bytes the plain
        # kernels move, and the sweep's FLOPs per 8 bytes.
        moved = sum(read + written for _, _, _, read, written, _ in KERNELS) / 8
        flops = sum(f for _, _, f, _, _, _ in SWEEP_KERNELS) / 8
        plain = (samples + 2) * moved / TimeModel.PRIOR_BYTES_PER_SECOND
        self.assertAlmostEqual(model.prior[False], plain)
        self.assertAlmostEqual(model.prior[True], plain + (samples + 2) * flops / TimeModel.PRIOR_SWEEP_FLOPS_PER_SECOND)


class FixtureSizes(unittest.TestCase):
    """--sizes items and the sweeps the tool plans by itself."""

    def test_parse(self):
        cases = [
            ("4096", [4096]),
            ("4KiB", [512]),
            ("4 KiB, 1MiB,64MiB", [512, 131072, 8388608]),
            ("1GiB", [134217728]),
            ("4096B,512", [512]),   # the same size twice counts once
            ("100,7", [7, 100]),
        ]
        for text, expected in cases:
            with self.subTest(text=text):
                self.assertEqual(parse_sizes(text), expected)

    def test_parse_refuses(self):
        cases = [
            ("0", "at least one element"),
            ("4KiB,0MiB", "at least one element"),
            ("12B", "whole number of 8-byte elements"),
            ("4kb", "is not a size"),
            ("-4", "is not a size"),
            ("1.5MiB", "is not a size"),
            ("", "the list is empty"),
            (",", "the list is empty"),
        ]
        for text, message in cases:
            with self.subTest(text=text):
                with self.assertRaises(UsageError) as caught:
                    parse_sizes(text)
                self.assertIn(message, str(caught.exception))

    def check_grid(self, sizes, capacities, top):
        """Steps of 2, and of the square root of 2 where a step touches a
        transition (from a quarter of a cache's capacity per thread to
        twice it) or reaches the top."""
        self.assertEqual(8 * sizes[0], 2 * KIB)
        self.assertGreaterEqual(8 * sizes[-1], top)
        self.assertLess(8 * sizes[-2], top)
        # The first point of the grid at or past the top, a half step too.
        self.assertLess(8 * sizes[-1], math.sqrt(2) * top * 1.001)

        def near(n):
            return not capacities or any(c / 4 <= 8 * n * 1.001 and 8 * n <= 2 * c * 1.001 for c in capacities)

        for low, high in zip(sizes, sizes[1:]):
            with self.subTest(low=low, high=high):
                if abs(high / low - 2) < 0.01:
                    # The point between them was left out: it lies in no transition.
                    self.assertFalse(near(low * math.sqrt(2)))
                else:
                    self.assertAlmostEqual(high / low, math.sqrt(2), delta=0.01)
                    self.assertTrue(near(low) or near(high) or high == sizes[-1])

    def test_default_sweep(self):
        big_l3 = CACHES[:3] + [{"level": 3, "type": "Unified", "size_bytes": 96 * MIB, "shared_by_cpus": 8}]
        # 48 KiB L1 and 1 MiB L2 per core, one 32 MiB L3 for fifteen.
        one_l3 = [dict(CACHES[0], size_bytes=48 * KIB), dict(CACHES[2], size_bytes=MIB),
                  {"level": 3, "type": "Unified", "size_bytes": 32 * MIB, "shared_by_cpus": 15}]
        cases = [
            # caches, CPUs, threads, capacities per thread, top per thread at least
            (CACHES, 4, 1, [32 * KIB, 512 * KIB, 4 * MIB], 64 * MIB),
            (big_l3, 16, 1, [32 * KIB, 512 * KIB, 96 * MIB], 384 * MIB),
            # Sixteen threads: private L1 and L2 each, two L3s for the
            # team, 12 MiB each thread's share; 4 x 192 MiB over 16 threads.
            (big_l3, 16, 16, [32 * KIB, 512 * KIB, 12 * MIB], 48 * MIB),
            # Fifteen threads: 4 x 32 MiB over 15 lies between the grid's
            # 8 MiB and the half step past it, outside every transition:
            # the sweep ends at that half step.
            (one_l3, 15, 15, [48 * KIB, MIB, 32 * MIB / 15], 4 * 32 * MIB / 15),
            ([], 4, 1, [], 64 * MIB),  # unknown: steps of the square root of 2 all the way
        ]
        for caches, cpus, threads, capacities, top in cases:
            with self.subTest(caches=cache_summary(caches), threads=threads):
                sizes, left_out = default_sizes(machine(caches, cpus), threads, 1 << 40)
                self.assertEqual(left_out, [])
                self.check_grid(sizes, capacities, top)

    def test_default_sweep_leaves_out_what_memory_cannot_hold(self):
        for threads in (1, 4):
            with self.subTest(threads=threads):
                sizes, left_out = default_sizes(machine(), threads, 96 * MIB)
                self.assertTrue(left_out)
                # The team's three arrays, each of threads blocks.
                self.assertLessEqual(3 * 8 * sizes[-1] * threads, 96 * MIB)
                self.assertTrue(all(3 * 8 * n * threads > 96 * MIB for n in left_out))
                self.assertEqual(sorted(sizes + left_out), default_sizes(machine(), threads, 1 << 40)[0])

    def check_quick_visits(self, caches, cpus, threads):
        """Asserts that the quick sweep puts a one-array and a three-array
        working set in every band that can hold one, for each thread count,
        with its sizes per thread; returns the sizes and the levels whose
        band is empty."""
        empty, all_sizes = {}, []
        for count in threads:
            sizes, _ = quick_sizes(machine(caches, cpus), count, 1 << 40)
            full, _ = default_sizes(machine(caches, cpus), count, 1 << 40)
            self.assertTrue(set(sizes) <= set(full), "quick sizes are sizes of the default sweep")
            self.assertEqual(max(sizes), max(full), "DRAM at the default sweep's largest arrays")
            all_sizes += sizes
            levels = memory_levels(machine(caches, cpus), count)
            empty[count] = [level.name for level in levels if band_is_empty(level)]
            for level in levels:
                if band_is_empty(level):
                    continue
                # One array (1/16 simple, 1/8 vo) and, in the caches, three
                # (1/16 fuseaware) in the level's band.
                arrays = (1,) if level.name == "DRAM" else (1, 3)
                for touched in arrays:
                    self.assertTrue(
                        any(level_of(count * touched * 8 * n, levels) == level.name for n in sizes),
                        f"{count} threads: no {touched}-array working set in {level.name}")
                    self.assertTrue(
                        any(level_of(count * touched * 8 * n, levels) == level.name for n in full),
                        f"default sweep, {count} threads: no {touched}-array working set in {level.name}")
        return all_sizes, empty

    def test_quick_sweep_visits_every_level(self):
        # Four threads see 4 MiB of L3, only twice their 2 MiB of L2.
        empty_bands = {1: [], 4: ["L3"]}
        for threads in ([1], [1, 4]):
            with self.subTest(threads=threads):
                sizes, empty = self.check_quick_visits(CACHES, 4, threads)
                self.assertEqual(empty, {count: empty_bands[count] for count in threads})
                # One size each for L1 and DRAM, at most two for L2 and L3:
                # one for each array count where no size puts both in the
                # band (one thread's L3, above 1 MiB up to 3 MiB, would
                # need an array of more than 1 MiB and at most 1 MiB).
                self.assertLessEqual(len(sizes), 6 * len(threads))

    def test_sweeps_visit_a_band_narrower_than_the_grid_step(self):
        grid = {_elements(_grid_bytes(step)) for step in range(80)}
        cases = [
            # caches, the sizes beyond the grid: (level, arrays)
            # L3 of 1.625 MiB, above 1 MiB up to 1.22 MiB: no grid array
            # between 1 and 1.41 MiB; three arrays of 362 KiB do fall in it.
            (CACHES[:3] + [{"level": 3, "type": "Unified", "size_bytes": 1664 * KIB, "shared_by_cpus": 4}],
             [("L3", 1)]),
            # L2 of 88 KiB, above 64 KiB up to 66 KiB: neither one array (64,
            # 90.5 KiB) nor three (3 x 16 KiB, 3 x 22.6 KiB) of the grid.
            ([CACHES[0], {"level": 2, "type": "Unified", "size_bytes": 88 * KIB, "shared_by_cpus": 1}],
             [("L2", 1), ("L2", 3)]),
        ]
        for caches, extras in cases:
            with self.subTest(caches=cache_summary(caches)):
                sizes, empty = self.check_quick_visits(caches, 4, [1])
                self.assertEqual(empty, {1: []})
                full, _ = default_sizes(machine(caches, 4), 1, 1 << 40)
                levels = memory_levels(machine(caches, 4), 1)
                beyond = sorted(set(full) - grid)
                self.assertEqual(len(beyond), len(extras))
                for (level, arrays) in extras:
                    self.assertTrue(any(level_of(arrays * 8 * n, levels) == level for n in beyond),
                                    (level, arrays))

    def test_default_sweep_puts_two_sizes_in_each_band(self):
        grid = {_elements(_grid_bytes(step)) for step in range(80)}
        # 48 KiB L1d and 1 MiB L2 per core, one 32 MiB L3 for 15 CPUs.
        wide_l3 = [{"level": 1, "type": "Data", "size_bytes": 48 * KIB, "shared_by_cpus": 1},
                   {"level": 2, "type": "Unified", "size_bytes": MIB, "shared_by_cpus": 1},
                   {"level": 3, "type": "Unified", "size_bytes": 32 * MIB, "shared_by_cpus": 15}]
        cases = [
            # caches, CPUs, threads, the sizes beyond the grid: (level, arrays)
            # Two threads: L3 above 2 MiB up to 3 MiB; of the grid only a
            # 1.41 MiB array per thread puts one array in it.
            (CACHES, 4, 2, [("L3", 1)]),
            # Eight threads: L3 above 16 MiB up to 24 MiB; of the grid only
            # 2.83 MiB per thread.
            (wide_l3, 15, 8, [("L3", 1)]),
            (wide_l3, 15, 1, []),
            # Fifteen threads: L3's band is empty.
            (wide_l3, 15, 15, []),
        ]
        for caches, cpus, threads, extras in cases:
            with self.subTest(caches=cache_summary(caches), threads=threads):
                full, _ = default_sizes(machine(caches, cpus), threads, 1 << 40)
                levels = memory_levels(machine(caches, cpus), threads)
                beyond = sorted(set(full) - grid)
                self.assertEqual(len(beyond), len(extras))
                for (level, arrays) in extras:
                    self.assertTrue(any(level_of(threads * arrays * 8 * n, levels) == level for n in beyond),
                                    (level, arrays))
                for level in levels:
                    if level.upper is None or band_is_empty(level):
                        continue
                    # A band at least a grid step wide holds two sizes of
                    # each working set.
                    self.assertGreaterEqual(level.upper, math.sqrt(2) * level.lower)
                    for arrays in (1, 3):
                        inside = [n for n in full if level_of(threads * arrays * 8 * n, levels) == level.name]
                        self.assertGreaterEqual(len(inside), 2, (level.name, arrays))

    def test_quick_sweep_measures_dram_at_the_largest_arrays_that_fit(self):
        # The sweep reaches 64 MiB; three arrays of it would take more than
        # 96 MiB, so DRAM is measured at 32 MiB and nothing is left out.
        sizes, left_out = quick_sizes(machine(), 1, 96 * MIB)
        self.assertEqual((8 * sizes[-1], left_out), (32 * MIB, []))

    def test_quick_sweep_without_caches(self):
        sizes, _ = quick_sizes(machine([]), 1, 1 << 40)
        self.assertEqual(len(sizes), 4)
        self.assertLessEqual(8 * sizes[0], 8 * KIB)
        self.assertGreaterEqual(8 * sizes[-1], 64 * MIB)


if __name__ == "__main__":
    unittest.main(verbosity=2)
