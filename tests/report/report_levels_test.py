#!/usr/bin/env python3
"""Tests of roofline-report: Memory levels and working sets."""

import unittest

from report_fixture import CACHES, KIB, MIB, machine, make_doc
from roofline_report.formats.csvfile import cache_summary
from roofline_report.analysis.levels import (CLEAR_OF_LEVEL_BELOW, FILL_OF_LEVEL, band_is_empty, level_of,
                                             memory_levels, true_intensity, working_set_bytes)


class FixtureLevels(unittest.TestCase):
    """Memory levels from machine.caches, and which level serves a working set."""

    def test_bands(self):
        two_l3 = CACHES[:3] + [{"level": 3, "type": "Unified", "size_bytes": 4 * MIB, "shared_by_cpus": 4}]
        # L2 of eight threads (8 MiB) outgrows the one 6 MiB L3.
        small_l3 = CACHES[:3] + [{"level": 3, "type": "Unified", "size_bytes": 6 * MIB, "shared_by_cpus": 8}]
        # Three quarters of 1.25 MiB are less than twice the 512 KiB L2,
        # though the whole L3 is more.
        slim_l3 = CACHES[:3] + [{"level": 3, "type": "Unified", "size_bytes": 1280 * KIB, "shared_by_cpus": 4}]
        cases = [
            # caches, CPUs, threads, [(level, above, up to, capacity)]
            # Each band starts above twice the capacity below it and ends at
            # three quarters of its own.
            (CACHES, 4, 1, [("L1", 0, 24 * KIB, 32 * KIB), ("L2", 64 * KIB, 384 * KIB, 512 * KIB),
                            ("L3", MIB, 3 * MIB, 4 * MIB), ("DRAM", 8 * MIB, None, None)]),
            # The team's L3 (4 MiB) is only twice its L2 (2 MiB): an empty band.
            (CACHES, 4, 4, [("L1", 0, 96 * KIB, 128 * KIB), ("L2", 256 * KIB, 1536 * KIB, 2 * MIB),
                            ("L3", 4 * MIB, 3 * MIB, 4 * MIB), ("DRAM", 8 * MIB, None, None)]),
            (two_l3, 8, 2, [("L1", 0, 48 * KIB, 64 * KIB), ("L2", 128 * KIB, 768 * KIB, MIB),
                            ("L3", 2 * MIB, 6 * MIB, 8 * MIB), ("DRAM", 16 * MIB, None, None)]),
            (two_l3, 8, 1, [("L1", 0, 24 * KIB, 32 * KIB), ("L2", 64 * KIB, 384 * KIB, 512 * KIB),
                            ("L3", MIB, 3 * MIB, 4 * MIB), ("DRAM", 8 * MIB, None, None)]),
            # L3 (6 MiB) under twice the team's L2 (8 MiB): empty; DRAM
            # starts above twice the larger L3.
            (small_l3, 8, 8, [("L1", 0, 192 * KIB, 256 * KIB), ("L2", 512 * KIB, 3 * MIB, 4 * MIB),
                              ("L3", 8 * MIB, 4608 * KIB, 6 * MIB), ("DRAM", 12 * MIB, None, None)]),
            # Three threads: 3 MiB of the 4 MiB L3 is exactly twice their
            # 1.5 MiB of L2, so the band is empty, though the whole cache
            # is more than twice it.
            (CACHES, 4, 3, [("L1", 0, 72 * KIB, 96 * KIB), ("L2", 192 * KIB, 1152 * KIB, 1536 * KIB),
                            ("L3", 3 * MIB, 3 * MIB, 4 * MIB), ("DRAM", 8 * MIB, None, None)]),
            # One thread: the band of a 1.25 MiB L3 would be above 1 MiB up
            # to 960 KiB, empty for its top alone.
            (slim_l3, 4, 1, [("L1", 0, 24 * KIB, 32 * KIB), ("L2", 64 * KIB, 384 * KIB, 512 * KIB),
                             ("L3", MIB, 960 * KIB, 1280 * KIB), ("DRAM", 2560 * KIB, None, None)]),
        ]
        for caches, cpus, threads, expected in cases:
            with self.subTest(cpus=cpus, threads=threads, caches=cache_summary(caches)):
                levels = memory_levels(machine(caches, cpus), threads)
                self.assertEqual([(l.name, l.lower, l.upper, l.capacity) for l in levels], expected)
                self.assertEqual([band_is_empty(l) for l in levels],
                                 [upper is not None and upper <= lower for _, lower, upper, _ in expected])
                self.assertEqual((CLEAR_OF_LEVEL_BELOW, FILL_OF_LEVEL), (2, 0.75))

    def test_level_smaller_than_the_one_below_serves_nothing(self):
        caches = CACHES[:3] + [{"level": 3, "type": "Unified", "size_bytes": 2 * MIB, "shared_by_cpus": 8}]
        levels = memory_levels(machine(caches, 8), 8)  # L2 of the team: 4 MiB
        self.assertEqual([band_is_empty(l) for l in levels], [False, False, True, False])
        for working_set, expected in ((2 * MIB, "L2"), (3 * MIB, "L2"), (3 * MIB + 8, None), (4 * MIB, None),
                                      (8 * MIB, None), (8 * MIB + 8, "DRAM")):
            with self.subTest(working_set=working_set):
                self.assertEqual(level_of(working_set, levels), expected)
        self.assertFalse(any(level_of(ws, levels) == "L3" for ws in range(MIB, 16 * MIB + 1, 64 * KIB)))

    def test_between_bands_is_no_level(self):
        levels = memory_levels(machine(), 1)
        cases = [
            # working set, level: at each boundary and just past it; a
            # working set of a whole cache lies between two bands
            (1, "L1"), (24 * KIB, "L1"), (24 * KIB + 8, None), (32 * KIB, None), (48 * KIB, None), (64 * KIB, None),
            (64 * KIB + 8, "L2"), (384 * KIB, "L2"), (384 * KIB + 8, None), (512 * KIB, None), (MIB, None),
            (MIB + 8, "L3"), (3 * MIB, "L3"), (3 * MIB + 8, None), (4 * MIB, None), (8 * MIB, None),
            (8 * MIB + 8, "DRAM"), (64 * MIB, "DRAM"),
        ]
        for working_set, expected in cases:
            with self.subTest(working_set=working_set):
                self.assertEqual(level_of(working_set, levels), expected)

    def test_no_caches_means_unknown_levels(self):
        self.assertIsNone(memory_levels(machine([]), 1))
        only_instructions = [c for c in CACHES if c["type"] == "Instruction"]
        self.assertIsNone(memory_levels(machine(only_instructions), 1))

    def test_working_set_is_every_array_a_kernel_touches(self):
        cases = [
            # label, bytes per array, threads, arrays touched, level
            ("1/16 simple", 16 * KIB, 1, 1, "L1"),
            ("1/16 fuseaware", 16 * KIB, 1, 3, None),    # 48 KiB: past L1, not above twice it
            ("1/16 fuseaware", 24 * KIB, 1, 3, "L2"),    # 72 KiB, though one array fits L1
            ("1/8 vo", 24 * KIB, 1, 1, "L1"),           # three quarters of the cache: still L1
            ("1/8 vo", 24 * KIB + 8, 1, 1, None),       # just past it: no level
            ("1/8 vo", 32 * KIB, 1, 1, None),           # exactly the cache: no level
            ("1/8 vo", 64 * KIB, 1, 1, None),           # exactly twice L1: not yet L2
            ("1/8 vo", 64 * KIB + 8, 1, 1, "L2"),       # just above twice L1
            ("1/8 vo", 384 * KIB, 1, 1, "L2"),          # three quarters of the cache: still L2
            ("1/8 vo", 512 * KIB, 1, 1, None),          # exactly the cache: no level
            ("8 simple", 3 * MIB, 1, 1, "L3"),          # three quarters of the cache: still L3
            ("8 simple", 4 * MIB, 1, 1, None),          # exactly the cache: no level
            ("1/16 simple", 2 * MIB, 1, 1, "L3"),       # the whole shared L3, not a quarter of it
            ("1/16 simple", 1536 * KIB, 4, 1, "L2"),    # four private L2s: three quarters of their 2 MiB
            ("1/16 fuseaware", 2 * MIB, 1, 3, None),     # 6 MiB: past L3, not above twice it
            ("1/16 fuseaware", 4 * MIB, 1, 3, "DRAM"),   # 12 MiB
            ("1/16 fuseaware", 4 * MIB, 4, 3, "DRAM"),   # four threads: 12 MiB, past twice their 2 MiB of L2
            ("1/16 simple", 4 * MIB, 4, 1, None),       # fits the L3, but its band is empty for four threads
        ]
        for label, array_bytes, threads, arrays, level in cases:
            with self.subTest(label=label, array_bytes=array_bytes, threads=threads):
                doc = make_doc("avx", array_bytes, threads)
                result = next(r for r in doc["results"] if r["label"] == label)
                working_set = working_set_bytes(doc, result)
                self.assertEqual(working_set, arrays * array_bytes)
                self.assertEqual(level_of(working_set, memory_levels(doc["machine"], threads)), level)

    def test_intensity_comes_from_the_costs_not_the_label(self):
        doc = make_doc("avx", 4 * KIB)
        intensities = {r["label"]: true_intensity(r) for r in doc["results"]}
        self.assertEqual(intensities, {"1/16 simple": 1 / 16, "1/16 fuseaware": 1 / 16, "8 simple": 1.0,
                                       "8 fuseaware": 1.0, "1/8 vo": 1 / 8})


if __name__ == "__main__":
    unittest.main(verbosity=2)
