#!/usr/bin/env python3
"""Tests of roofline-report.

    test_roofline_report.py --bin-dir DIR [unittest options, e.g. -k Fixture]

The Fixture cases check the tool's logic (memory levels, working sets,
ceilings, sweep sizes, CSV rows, charts) on small hand-made statistics
documents. The EndToEnd cases run the tool as a user would: a quick sweep of
two of the programs in DIR, and stand-in programs that fail on purpose or
lack an instruction set, and a table of bad command lines. Chart checks are
skipped, with a message, when gnuplot is not installed.
"""

import argparse
import copy
import csv
import io
import json
import math
import os
import shutil
import subprocess
import sys
import tempfile
import textwrap
import types
import unittest
import xml.etree.ElementTree as ET
from pathlib import Path

sys.dont_write_bytecode = True

TOOL = Path(__file__).resolve().with_name("roofline-report")


def load_tool():
    """The tool as a module; its file name has no .py, so it is compiled here."""
    module = types.ModuleType("roofline_report")
    module.__file__ = str(TOOL)
    sys.modules[module.__name__] = module
    exec(compile(TOOL.read_text(), str(TOOL), "exec"), module.__dict__)
    return module


rr = load_tool()
KIB, MIB = 1024, 1024 * 1024
BIN_DIR = None  # set from the command line

# The programs' five kernels: label, function, FLOPs, bytes read and written per element.
KERNELS = [
    ("1/16 simple", "kernel_1_16_simple", 1, 8, 8),
    ("1/16 fuseaware", "kernel_1_16_fuseaware", 2, 24, 8),
    ("8 simple", "kernel_8_1_simple", 16, 8, 8),
    ("8 fuseaware", "kernel_8_1_fuseaware", 16, 8, 8),
    ("1/8 vo", "kernel_1_8_vo_dangerous", 1, 8, 0),
]
LABELS = [k[0] for k in KERNELS]

# A four-CPU machine: private L1 and L2, one L3 for all. The instruction
# cache is larger than the data cache, so that reading it as L1 shows.
CACHES = [
    {"level": 1, "type": "Data", "size_bytes": 32 * KIB, "shared_by_cpus": 1},
    {"level": 1, "type": "Instruction", "size_bytes": 64 * KIB, "shared_by_cpus": 1},
    {"level": 2, "type": "Unified", "size_bytes": 512 * KIB, "shared_by_cpus": 1},
    {"level": 3, "type": "Unified", "size_bytes": 4 * MIB, "shared_by_cpus": 4},
]


def machine(caches=CACHES, cpus=4):
    return {"cpu_model": 'Fixture, Inc. "Model 4" CPU', "logical_cpus": cpus, "clock_ghz": None,
            "timer_resolution_s": 2e-08, "caches": copy.deepcopy(caches)}


def make_doc(build, array_bytes, threads=1, rates=None, caches=CACHES, cpus=4):
    """A statistics document of the programs' shape. Kernel `label` moved
    rates[label] GB/s (1 GB/s when not given); its other figures follow."""
    rates = rates or {}
    n = array_bytes // 8
    results = []
    for label, kernel, flops, read, written in KERNELS:
        gbs = float(rates.get(label, 1.0))
        seconds = (read + written) * n / (gbs * 1e9)
        gflops = flops * n / seconds * 1e-9
        results.append({
            "label": label, "kernel": kernel, "flops_per_element": flops, "bytes_read_per_element": read,
            "bytes_written_per_element": written, "intensity": flops / (read + written), "calls_per_sample": 8,
            "samples": 3, "seconds_min": seconds, "seconds_median": seconds, "seconds_mean": seconds,
            "seconds_max": seconds, "cv": 0.0, "gflops_best": gflops, "gflops_median": gflops,
            "gbytes_per_s_best": gbs, "gbytes_per_s_median": gbs, "flops_per_cycle": None,
            "bytes_per_cycle": None, "noisy": False})
    return {
        "program": "roofline", "version": "0.1.0",
        "profile": {"name": build, "vector_width": 4, "fma_contraction": False, "required_features": ["AVX"]},
        "machine": machine(caches, cpus),
        "run": {"n": n, "bytes_per_array": 8 * n, "threads": threads, "proc_bind": "false", "places": "unset",
                "min_sample_time_s": 0.001, "clock": "CLOCK_MONOTONIC", "samples": 3},
        "results": results}


# The sweep the ceiling cases read: one row per measured kernel whose rate
# matters, every other kernel of the same run at 1 GB/s. With one thread the
# bands are L1 up to 32 KiB, L2 above 64 KiB up to 512 KiB, L3 above 1 MiB
# up to 4 MiB and DRAM above 8 MiB; with four, L1 up to 128 KiB, L2 above
# 256 KiB up to 2 MiB, no L3 (4 MiB is only twice 2 MiB) and DRAM above 8 MiB.
#   build, bytes per array, threads, label, GB/s
FIXTURE_ROWS = [
    ("avx", 4 * KIB, 1, "1/16 simple", 300),      # 4 KiB: L1, the L1 ceiling
    ("avx", 4 * KIB, 1, "8 fuseaware", 500),      # compute-bound: avx's compute ceiling, never a bandwidth one
    ("sse2", 24 * KIB, 1, "1/16 fuseaware", 320),  # three arrays, 72 KiB: L2, though one array fits L1
    ("avx", 256 * KIB, 1, "1/8 vo", 200),          # L2, below the 320 there
    ("avx", 2 * MIB, 1, "1/16 simple", 90),        # L3: one thread has the whole shared 4 MiB
    ("sse2", 4 * MIB, 1, "1/16 fuseaware", 60),    # 12 MiB: DRAM, the DRAM ceiling
    ("avx", 64 * MIB, 1, "1/16 simple", 20),       # DRAM
    ("avx", 64 * MIB, 1, "8 simple", 900),         # DRAM-sized: no compute ceiling, highest as it is
    ("sse2", 256 * KIB, 1, "8 simple", 150),       # sse2's compute ceiling
    ("avx", 2 * MIB, 4, "1/16 simple", 700),       # four threads: L2, exactly the team's four 512 KiB
    ("avx", 64 * MIB, 4, "1/16 fuseaware", 80),    # four threads: DRAM
]


# Runs far faster than any in FIXTURE_ROWS whose working sets lie between
# two bands: past a cache, but not more than twice it. Were any of them
# counted for a level, it would set that level's ceiling.
#   build, bytes per array, threads, label, GB/s
BETWEEN_BANDS_ROWS = [
    ("sse2", 16 * KIB, 1, "1/16 fuseaware", 990),  # 48 KiB: past L1, not above 64 KiB
    ("avx", 768 * KIB, 1, "1/16 simple", 980),     # past L2, not above 1 MiB
    ("avx", 768 * KIB, 1, "8 simple", 950),        # compute-bound at the same 768 KiB
    ("sse2", 2 * MIB, 1, "1/16 fuseaware", 970),   # 6 MiB: past L3, not above 8 MiB
    ("avx", 8 * MIB, 1, "1/8 vo", 960),            # exactly twice L3: not yet DRAM
    ("avx", 192 * KIB, 4, "1/16 simple", 990),     # four threads: past the team's 128 KiB of L1
    ("avx", 4 * MIB, 4, "1/8 vo", 990),            # four threads: fits the L3, whose band is empty
    ("avx", 4 * MIB, 4, "8 fuseaware", 990),       # compute-bound at the same 4 MiB
]


def fixture_docs(caches=CACHES, rows=FIXTURE_ROWS):
    runs = {}
    for build, array_bytes, threads, label, gbs in rows:
        runs.setdefault((build, array_bytes, threads), {})[label] = gbs
    return [make_doc(build, array_bytes, threads, rates, caches) for (build, array_bytes, threads), rates in
            runs.items()]


def group_of(groups, threads):
    return next(g for g in groups if g["threads"] == threads)


def by_level(group):
    return {c["level"]: c for c in group["bandwidth"]}


def svg_texts(path):
    """Every text and title of an SVG file, which must be well-formed XML."""
    root = ET.parse(path).getroot()
    return ["".join(e.itertext()).strip() for e in root.iter()
            if e.tag.split("}")[-1] in ("text", "title")]


def gnuplot_terminals():
    """gnuplot's terminal names, or None when gnuplot is not installed."""
    if shutil.which("gnuplot") is None:
        return None
    done = subprocess.run(["gnuplot", "-e", "print GPVAL_TERMINALS"], capture_output=True, text=True)
    return set((done.stdout + done.stderr).split())


GNUPLOT = gnuplot_terminals()
NO_GNUPLOT = "gnuplot is not installed (Debian: apt-get install gnuplot-nox): charts not checked"


def temporary_directory(test):
    """A fresh directory, removed when the test ends."""
    path = tempfile.mkdtemp()
    test.addCleanup(shutil.rmtree, path, True)
    return Path(path)


def has_text(texts, *parts):
    return any(all(p in t for p in parts) for t in texts)


class FixtureLevels(unittest.TestCase):
    """Memory levels from machine.caches, and which level serves a working set."""

    def test_bands(self):
        two_l3 = CACHES[:3] + [{"level": 3, "type": "Unified", "size_bytes": 4 * MIB, "shared_by_cpus": 4}]
        # L2 of eight threads (8 MiB) outgrows the one 6 MiB L3.
        small_l3 = CACHES[:3] + [{"level": 3, "type": "Unified", "size_bytes": 6 * MIB, "shared_by_cpus": 8}]
        cases = [
            # caches, CPUs, threads, [(level, above, up to)]
            # Each band starts above twice the capacity below it.
            (CACHES, 4, 1, [("L1", 0, 32 * KIB), ("L2", 64 * KIB, 512 * KIB), ("L3", MIB, 4 * MIB),
                            ("DRAM", 8 * MIB, None)]),
            # The team's L3 (4 MiB) is only twice its L2 (2 MiB): an empty band.
            (CACHES, 4, 4, [("L1", 0, 128 * KIB), ("L2", 256 * KIB, 2 * MIB), ("L3", 4 * MIB, 4 * MIB),
                            ("DRAM", 8 * MIB, None)]),
            (two_l3, 8, 2, [("L1", 0, 64 * KIB), ("L2", 128 * KIB, MIB), ("L3", 2 * MIB, 8 * MIB),
                            ("DRAM", 16 * MIB, None)]),
            (two_l3, 8, 1, [("L1", 0, 32 * KIB), ("L2", 64 * KIB, 512 * KIB), ("L3", MIB, 4 * MIB),
                            ("DRAM", 8 * MIB, None)]),
            # L3 (6 MiB) under twice the team's L2 (8 MiB): empty; DRAM
            # starts above twice the larger L3.
            (small_l3, 8, 8, [("L1", 0, 256 * KIB), ("L2", 512 * KIB, 4 * MIB), ("L3", 8 * MIB, 6 * MIB),
                              ("DRAM", 12 * MIB, None)]),
        ]
        for caches, cpus, threads, expected in cases:
            with self.subTest(cpus=cpus, threads=threads, caches=rr.cache_summary(caches)):
                levels = rr.memory_levels(machine(caches, cpus), threads)
                self.assertEqual([(l.name, l.lower, l.upper) for l in levels], expected)
                self.assertEqual([rr.band_is_empty(l) for l in levels],
                                 [upper is not None and upper <= lower for _, lower, upper in expected])
                self.assertEqual(rr.CLEAR_OF_LEVEL_BELOW, 2)

    def test_level_smaller_than_the_one_below_serves_nothing(self):
        caches = CACHES[:3] + [{"level": 3, "type": "Unified", "size_bytes": 2 * MIB, "shared_by_cpus": 8}]
        levels = rr.memory_levels(machine(caches, 8), 8)  # L2 of the team: 4 MiB
        self.assertEqual([rr.band_is_empty(l) for l in levels], [False, False, True, False])
        for working_set, expected in ((3 * MIB, "L2"), (4 * MIB, "L2"), (4 * MIB + 8, None), (8 * MIB, None),
                                      (8 * MIB + 8, "DRAM")):
            with self.subTest(working_set=working_set):
                self.assertEqual(rr.level_of(working_set, levels), expected)
        self.assertFalse(any(rr.level_of(ws, levels) == "L3" for ws in range(MIB, 16 * MIB + 1, 64 * KIB)))

    def test_between_bands_is_no_level(self):
        levels = rr.memory_levels(machine(), 1)
        cases = [
            # working set, level: at each boundary and just past it
            (1, "L1"), (32 * KIB, "L1"), (32 * KIB + 8, None), (48 * KIB, None), (64 * KIB, None),
            (64 * KIB + 8, "L2"), (512 * KIB, "L2"), (512 * KIB + 8, None), (MIB, None), (MIB + 8, "L3"),
            (4 * MIB, "L3"), (4 * MIB + 8, None), (8 * MIB, None), (8 * MIB + 8, "DRAM"), (64 * MIB, "DRAM"),
        ]
        for working_set, expected in cases:
            with self.subTest(working_set=working_set):
                self.assertEqual(rr.level_of(working_set, levels), expected)

    def test_no_caches_means_unknown_levels(self):
        self.assertIsNone(rr.memory_levels(machine([]), 1))
        only_instructions = [c for c in CACHES if c["type"] == "Instruction"]
        self.assertIsNone(rr.memory_levels(machine(only_instructions), 1))

    def test_working_set_is_every_array_a_kernel_touches(self):
        cases = [
            # label, bytes per array, threads, arrays touched, level
            ("1/16 simple", 16 * KIB, 1, 1, "L1"),
            ("1/16 fuseaware", 16 * KIB, 1, 3, None),    # 48 KiB: past L1, not above twice it
            ("1/16 fuseaware", 24 * KIB, 1, 3, "L2"),    # 72 KiB, though one array fits L1
            ("1/8 vo", 32 * KIB, 1, 1, "L1"),           # exactly the cache: still L1
            ("1/8 vo", 32 * KIB + 8, 1, 1, None),       # just past it: no level
            ("1/8 vo", 64 * KIB, 1, 1, None),           # exactly twice L1: not yet L2
            ("1/8 vo", 64 * KIB + 8, 1, 1, "L2"),       # just above twice L1
            ("1/8 vo", 512 * KIB, 1, 1, "L2"),          # exactly the cache: still L2
            ("8 simple", 4 * MIB, 1, 1, "L3"),          # exactly the cache: still L3
            ("1/16 simple", 2 * MIB, 1, 1, "L3"),       # the whole shared L3, not a quarter of it
            ("1/16 simple", 2 * MIB, 4, 1, "L2"),       # four private L2s
            ("1/16 fuseaware", 2 * MIB, 1, 3, None),     # 6 MiB: past L3, not above twice it
            ("1/16 fuseaware", 4 * MIB, 1, 3, "DRAM"),   # 12 MiB
            ("1/16 fuseaware", 4 * MIB, 4, 3, "DRAM"),   # four threads: 12 MiB, past twice their 2 MiB of L2
            ("1/16 simple", 4 * MIB, 4, 1, None),       # fits the L3, but its band is empty for four threads
        ]
        for label, array_bytes, threads, arrays, level in cases:
            with self.subTest(label=label, array_bytes=array_bytes, threads=threads):
                doc = make_doc("avx", array_bytes, threads)
                result = next(r for r in doc["results"] if r["label"] == label)
                working_set = rr.working_set_bytes(doc, result)
                self.assertEqual(working_set, arrays * array_bytes)
                self.assertEqual(rr.level_of(working_set, rr.memory_levels(doc["machine"], threads)), level)

    def test_intensity_comes_from_the_costs_not_the_label(self):
        doc = make_doc("avx", 4 * KIB)
        intensities = {r["label"]: rr.true_intensity(r) for r in doc["results"]}
        self.assertEqual(intensities, {"1/16 simple": 1 / 16, "1/16 fuseaware": 1 / 16, "8 simple": 1.0,
                                       "8 fuseaware": 1.0, "1/8 vo": 1 / 8})


class FixtureCeilings(unittest.TestCase):
    """Ceilings and their evidence, from the runs of FIXTURE_ROWS."""

    @classmethod
    def setUpClass(cls):
        cls.groups = rr.derive_ceilings(fixture_docs())

    def test_one_group_per_thread_count(self):
        self.assertEqual([g["threads"] for g in self.groups], [1, 4])
        self.assertTrue(all(g["levels_known"] for g in self.groups))
        runs = {threads: sum(1 for row in {(b, a, t) for b, a, t, _, _ in FIXTURE_ROWS} if row[2] == threads)
                for threads in (1, 4)}
        self.assertEqual([g["results"] for g in self.groups], [runs[1] * len(KERNELS), runs[4] * len(KERNELS)])

    def test_noisy_results_are_counted(self):
        docs = fixture_docs()
        one_thread = [d for d in docs if d["run"]["threads"] == 1]
        one_thread[0]["results"][2]["noisy"] = True
        one_thread[-1]["results"][0]["noisy"] = True
        self.assertEqual([g["noisy_results"] for g in rr.derive_ceilings(docs)], [2, 0])

    def test_bandwidth_per_level(self):
        cases = [
            # threads, level, GB/s, build, label, bytes per array, working set
            (1, "L1", 300, "avx", "1/16 simple", 4 * KIB, 4 * KIB),
            (1, "L2", 320, "sse2", "1/16 fuseaware", 24 * KIB, 72 * KIB),
            (1, "L3", 90, "avx", "1/16 simple", 2 * MIB, 2 * MIB),
            (1, "DRAM", 60, "sse2", "1/16 fuseaware", 4 * MIB, 12 * MIB),
            (4, "L2", 700, "avx", "1/16 simple", 2 * MIB, 2 * MIB),
            (4, "DRAM", 80, "avx", "1/16 fuseaware", 64 * MIB, 192 * MIB),
        ]
        for threads, level, gbs, build, label, array_bytes, working_set in cases:
            with self.subTest(threads=threads, level=level):
                ceiling = by_level(group_of(self.groups, threads))[level]
                self.assertEqual(ceiling["gbytes_per_s"], gbs)
                evidence = ceiling["evidence"]
                self.assertEqual((evidence["build"], evidence["label"], evidence["threads"], evidence["n"],
                                  evidence["bytes_per_array"], evidence["working_set_bytes"],
                                  evidence["figure"], evidence["value"]),
                                 (build, label, threads, array_bytes // 8, array_bytes, working_set,
                                  "gbytes_per_s_best", gbs))

    def test_dram_ceiling_beside_the_largest_arrays(self):
        one, four = (by_level(group_of(self.groups, t))["DRAM"] for t in (1, 4))
        # One thread: 60 GB/s at a 12 MiB working set, three times the 20 GB/s
        # of the 64 MiB arrays.
        self.assertEqual((one["at_largest_arrays"]["value"], one["at_largest_arrays"]["bytes_per_array"],
                          one["at_largest_arrays"]["label"]), (20, 64 * MIB, "1/16 simple"))
        self.assertIn("3.0 times the 20.0 GB/s at the largest arrays (64 MiB each)", one["note"])
        # Four threads: the ceiling is the largest arrays' own rate.
        self.assertEqual(four["at_largest_arrays"]["value"], 80)
        self.assertNotIn("note", four)

    def test_levels_without_a_measurement_say_so(self):
        levels = by_level(group_of(self.groups, 4))
        # Four threads: L1 has a band, but no run of a memory-bound kernel
        # fell in it; L3's band is empty.
        for name, note in (("L1", "no working set of a memory-bound kernel in this band was measured"),
                           ("L3", "band empty: this cache (4 MiB for 4 threads) holds no more than 2 times "
                                  "the 2 MiB of L2")):
            with self.subTest(level=name):
                self.assertIsNone(levels[name]["gbytes_per_s"])
                self.assertIsNone(levels[name]["evidence"])
                self.assertEqual(levels[name]["sizes_in_band"], 0)
                self.assertIn(note, levels[name]["note"])
                self.assertEqual(levels[name]["band_empty"], name == "L3")
        described = {l["name"]: l for l in group_of(self.groups, 4)["levels"]}
        self.assertEqual({name: l["band_empty"] for name, l in described.items()},
                         {"L1": False, "L2": False, "L3": True, "DRAM": False})
        self.assertFalse(any(c["band_empty"] for c in group_of(self.groups, 1)["bandwidth"]))
        self.assertFalse(any("band empty" in c.get("note", "") for c in group_of(self.groups, 1)["bandwidth"]))

    def test_working_sets_between_bands_count_for_no_ceiling(self):
        for build, array_bytes, threads, label, _ in BETWEEN_BANDS_ROWS:
            with self.subTest(build=build, array_bytes=array_bytes, threads=threads, label=label):
                doc = make_doc(build, array_bytes, threads)
                result = next(r for r in doc["results"] if r["label"] == label)
                self.assertIsNone(rr.level_of(rr.working_set_bytes(doc, result),
                                              rr.memory_levels(doc["machine"], threads)))
        # The fast runs come first, so that they would be met first too.
        docs = fixture_docs(rows=BETWEEN_BANDS_ROWS) + fixture_docs()
        groups = rr.derive_ceilings(docs)

        def ceilings(group):
            # Sorted by build: the fast runs put sse2 first.
            return ([(c["level"], c["gbytes_per_s"], c["evidence"]) for c in group["bandwidth"]],
                    sorted((c["build"], c["gflops"], c["evidence"]["n"], c["evidence"]["label"])
                           for c in group["compute"]),
                    sorted((r["build"], r["level"], r["intensity"]) for r in group["ridge_points"]))

        for threads in (1, 4):
            with self.subTest(threads=threads):
                self.assertEqual(ceilings(group_of(groups, threads)), ceilings(group_of(self.groups, threads)))
                for ceiling in group_of(groups, threads)["bandwidth"] + group_of(groups, threads)["compute"]:
                    if ceiling["evidence"]:
                        self.assertLess(ceiling["evidence"]["value"], 950)
        def markers(docs):
            # Not the working sets: the other kernels of the fast runs tie
            # at 1 GB/s with those of FIXTURE_ROWS.
            return sorted((m["build"], m["label"], m["where"], m["gflops"]) for m in rr.roofline_markers(docs, 1))

        self.assertEqual(markers(docs), markers(fixture_docs()))
        # With the cache sizes unknown, the same runs do count: it is the
        # bands that leave them out.
        unknown = group_of(rr.derive_ceilings(fixture_docs([], BETWEEN_BANDS_ROWS) + fixture_docs([])), 1)
        self.assertEqual(unknown["bandwidth"][0]["gbytes_per_s"], 990)
        self.assertAlmostEqual(next(c for c in unknown["compute"] if c["build"] == "avx")["gflops"], 950)

    def test_summary_shows_the_bands(self):
        sweep = {"runs": 9, "builds": ["avx", "sse2"], "sizes_n": [512, 8388608], "threads": [1, 4], "seconds": 3}
        text = rr.summary(self.groups, machine(), Path("/tmp/report"), ["results.json"], sweep)
        one, four = text.split("Bandwidth ceilings, 4 threads")
        rows = {1: [line.split() for line in one.splitlines()], 4: [line.split() for line in four.splitlines()]}
        cases = [
            # threads, the first cells of a row
            (1, ["L1", "up", "to", "32", "KiB", "300.0"]),
            (1, ["L2", "64", "KiB", "to", "512", "KiB", "320.0", "sse2", "1/16", "fuseaware", "72", "KiB"]),
            (1, ["L3", "1", "MiB", "to", "4", "MiB", "90.0"]),
            (1, ["DRAM", "above", "8", "MiB", "60.0"]),
            (4, ["L1", "up", "to", "128", "KiB", "-", "no", "size", "measured", "in", "this", "band"]),
            (4, ["L2", "256", "KiB", "to", "2", "MiB", "700.0"]),
            (4, ["L3", "none", "(band", "empty)", "-", "no", "ceiling,", "see", "below"]),
            (4, ["DRAM", "above", "8", "MiB", "80.0"]),
            (4, ["L3:", "band", "empty:", "this", "cache", "(4", "MiB", "for", "4", "threads)", "holds", "no",
                 "more", "than", "2", "times", "the", "2", "MiB", "of", "L2,"]),
        ]
        for threads, cells in cases:
            with self.subTest(threads=threads, row=cells[:2]):
                self.assertTrue(any(row[:len(cells)] == cells for row in rows[threads]), "\n".join(
                    " ".join(row) for row in rows[threads]))
        self.assertNotIn("band empty", one)

    def test_compute_per_build(self):
        cases = [
            # threads, build, GFLOP/s, label, bytes per array
            (1, "avx", 500, "8 fuseaware", 4 * KIB),
            (1, "sse2", 150, "8 simple", 256 * KIB),
            (4, "avx", 1, "8 simple", 2 * MIB),  # the DRAM-sized run does not count
        ]
        for threads, build, gflops, label, array_bytes in cases:
            with self.subTest(threads=threads, build=build):
                group = group_of(self.groups, threads)
                ceiling = next(c for c in group["compute"] if c["build"] == build)
                self.assertAlmostEqual(ceiling["gflops"], gflops)
                self.assertEqual((ceiling["evidence"]["label"], ceiling["evidence"]["bytes_per_array"],
                                  ceiling["evidence"]["figure"]), (label, array_bytes, "gflops_best"))
        self.assertEqual([c["build"] for c in group_of(self.groups, 4)["compute"]], ["avx"])

    def test_ridge_points(self):
        ridges = {(r["build"], r["level"]): r["intensity"] for r in group_of(self.groups, 1)["ridge_points"]}
        self.assertAlmostEqual(ridges[("avx", "DRAM")], 500 / 60)
        self.assertAlmostEqual(ridges[("sse2", "L1")], 150 / 300)
        self.assertEqual(len(ridges), 2 * 4)

    def test_markers_at_l1_and_dram(self):
        markers = {(m["build"], m["label"], m["where"]): m for m in rr.roofline_markers(fixture_docs(), 1)}
        cases = [
            # build, label, where, intensity, GFLOP/s
            ("avx", "1/16 simple", "L1", 1 / 16, 300 / 16),
            ("avx", "1/16 simple", "DRAM", 1 / 16, 20 / 16),
            ("avx", "8 simple", "DRAM", 1.0, 900),
            ("avx", "8 fuseaware", "L1", 1.0, 500),
            ("avx", "1/8 vo", "L1", 1 / 8, 1 / 8),
            ("sse2", "1/16 fuseaware", "DRAM", 1 / 16, 60 / 16),
        ]
        for build, label, where, intensity, gflops in cases:
            with self.subTest(build=build, label=label, where=where):
                marker = markers[(build, label, where)]
                self.assertAlmostEqual(marker["intensity"], intensity)
                self.assertAlmostEqual(marker["gflops"], gflops)
        # sse2 ran no L1-sized working set of 1/16 fuseaware: 24 KiB of it
        # is 72 KiB.
        self.assertNotIn(("sse2", "1/16 fuseaware", "L1"), markers)

    def test_unknown_caches_give_one_overall_bandwidth(self):
        groups = rr.derive_ceilings(fixture_docs(caches=[]))
        group = group_of(groups, 1)
        self.assertFalse(group["levels_known"])
        self.assertEqual(group["levels"], [])
        self.assertIn("cache levels unknown", group["note"])
        self.assertIn("no bandwidth ceiling per level", group["note"])
        self.assertEqual(len(group["bandwidth"]), 1)
        overall = group["bandwidth"][0]
        self.assertTrue(overall["overall"])
        self.assertEqual(overall["level"], "all sizes")
        self.assertEqual((overall["gbytes_per_s"], overall["evidence"]["build"], overall["evidence"]["label"]),
                         (320, "sse2", "1/16 fuseaware"))
        # Without levels no run is known to be cache-resident: the compute
        # ceiling is the best of all sizes, and says so.
        avx = next(c for c in group["compute"] if c["build"] == "avx")
        self.assertAlmostEqual(avx["gflops"], 900)
        self.assertIn("cache residency unknown", group["compute_rule"])
        self.assertEqual([r["level"] for r in group["ridge_points"]], ["all sizes", "all sizes"])
        markers = {m["where"] for m in rr.roofline_markers(fixture_docs(caches=[]), 1)}
        self.assertEqual(markers, {"smallest", "largest"})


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
                self.assertEqual(rr.parse_sizes(text), expected)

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
                with self.assertRaises(rr.UsageError) as caught:
                    rr.parse_sizes(text)
                self.assertIn(message, str(caught.exception))

    def check_grid(self, sizes, fine_until, top):
        self.assertEqual(8 * sizes[0], 2 * KIB)
        self.assertGreaterEqual(8 * sizes[-1], top)
        self.assertLess(8 * sizes[-2], top)
        for low, high in zip(sizes, sizes[1:]):
            with self.subTest(low=low, high=high):
                step = math.sqrt(2) if 8 * low < fine_until else 2
                self.assertAlmostEqual(high / low, step, delta=0.01 * step)

    def test_default_sweep(self):
        big_l3 = CACHES[:3] + [{"level": 3, "type": "Unified", "size_bytes": 96 * MIB, "shared_by_cpus": 8}]
        cases = [
            # caches, CPUs, thread counts, √2 steps below, top at least
            (CACHES, 4, [1], 8 * MIB, 256 * MIB),
            (big_l3, 16, [1], 192 * MIB, 384 * MIB),
            (big_l3, 16, [1, 16], 384 * MIB, 768 * MIB),  # two L3s for the team
            ([], 4, [1], 256 * MIB, 256 * MIB),          # unknown: √2 steps all the way
        ]
        for caches, cpus, threads, fine_until, top in cases:
            with self.subTest(caches=rr.cache_summary(caches), threads=threads):
                sizes, left_out = rr.default_sizes(machine(caches, cpus), threads, 1 << 40)
                self.assertEqual(left_out, [])
                self.check_grid(sizes, fine_until, top)

    def test_default_sweep_leaves_out_what_memory_cannot_hold(self):
        sizes, left_out = rr.default_sizes(machine(), [1], 512 * MIB)
        self.assertTrue(left_out)
        self.assertLessEqual(3 * 8 * sizes[-1], 512 * MIB)
        self.assertTrue(all(3 * 8 * n > 512 * MIB for n in left_out))
        self.assertEqual(sorted(sizes + left_out), rr.default_sizes(machine(), [1], 1 << 40)[0])

    def check_quick_visits(self, caches, cpus, threads):
        """Asserts that the quick sweep puts a one-array and a three-array
        working set in every band that can hold one, for each thread count;
        returns the sizes and the levels whose band is empty."""
        sizes, _ = rr.quick_sizes(machine(caches, cpus), threads, 1 << 40)
        full, _ = rr.default_sizes(machine(caches, cpus), threads, 1 << 40)
        self.assertTrue(set(sizes) <= set(full), "quick sizes are sizes of the default sweep")
        empty = {}
        for count in threads:
            levels = rr.memory_levels(machine(caches, cpus), count)
            empty[count] = [level.name for level in levels if rr.band_is_empty(level)]
            for level in levels:
                if rr.band_is_empty(level):
                    continue
                # One array (1/16 simple, 1/8 vo) and, in the caches, three
                # (1/16 fuseaware) in the level's band.
                arrays = (1,) if level.name == "DRAM" else (1, 3)
                for touched in arrays:
                    self.assertTrue(
                        any(rr.level_of(touched * 8 * n, levels) == level.name for n in sizes),
                        f"{count} threads: no {touched}-array working set in {level.name}")
                    self.assertTrue(
                        any(rr.level_of(touched * 8 * n, levels) == level.name for n in full),
                        f"default sweep, {count} threads: no {touched}-array working set in {level.name}")
        return sizes, empty

    def test_quick_sweep_visits_every_level(self):
        # Four threads see 4 MiB of L3, only twice their 2 MiB of L2.
        empty_bands = {1: [], 4: ["L3"]}
        for threads in ([1], [1, 4]):
            with self.subTest(threads=threads):
                sizes, empty = self.check_quick_visits(CACHES, 4, threads)
                self.assertEqual(empty, {count: empty_bands[count] for count in threads})
                # One size each for L1 and DRAM, at most two for L2 and L3:
                # one for each array count where no size puts both in the
                # band (one thread's L3, above 1 MiB up to 4 MiB, would
                # need an array of more than 1 MiB and at most 4/3 MiB).
                self.assertLessEqual(len(sizes), 6 * len(threads))

    def test_sweeps_visit_a_band_narrower_than_the_grid_step(self):
        grid = {rr._elements(rr._grid_bytes(step)) for step in range(80)}
        cases = [
            # caches, the sizes beyond the grid: (level, arrays)
            # L3 above 1 MiB up to 1.25 MiB: no grid array between 1 and
            # 1.41 MiB; three arrays of 362 KiB do fall in it.
            (CACHES[:3] + [{"level": 3, "type": "Unified", "size_bytes": 1280 * KIB, "shared_by_cpus": 4}],
             [("L3", 1)]),
            # L2 above 64 KiB up to 66 KiB: neither one array (64, 90.5 KiB)
            # nor three (3 x 16 KiB, 3 x 22.6 KiB) of the grid.
            ([CACHES[0], {"level": 2, "type": "Unified", "size_bytes": 66 * KIB, "shared_by_cpus": 1}],
             [("L2", 1), ("L2", 3)]),
        ]
        for caches, extras in cases:
            with self.subTest(caches=rr.cache_summary(caches)):
                sizes, empty = self.check_quick_visits(caches, 4, [1])
                self.assertEqual(empty, {1: []})
                full, _ = rr.default_sizes(machine(caches, 4), [1], 1 << 40)
                levels = rr.memory_levels(machine(caches, 4), 1)
                beyond = sorted(set(full) - grid)
                self.assertEqual(len(beyond), len(extras))
                for (level, arrays) in extras:
                    self.assertTrue(any(rr.level_of(arrays * 8 * n, levels) == level for n in beyond),
                                    (level, arrays))

    def test_quick_sweep_without_caches(self):
        sizes, _ = rr.quick_sizes(machine([]), [1], 1 << 40)
        self.assertEqual(len(sizes), 4)
        self.assertLessEqual(8 * sizes[0], 8 * KIB)
        self.assertGreaterEqual(8 * sizes[-1], 64 * MIB)


class FixtureCsv(unittest.TestCase):
    """results.csv: the programs' columns, one row per kernel of each run."""

    def test_cells(self):
        cases = [
            (None, ""), (True, "true"), (False, "false"), (3, "3"), (3.2240625e-07, "3.2240625e-07"),
            (0.001, "0.001"), (1e10, "1e+10"), (0.1 + 0.2, "0.3"), ("plain", "plain"), ("a,b", '"a,b"'),
            ('say "x"', '"say ""x"""'), ("two\nlines", '"two\nlines"'),
        ]
        for value, text in cases:
            with self.subTest(value=value):
                self.assertEqual(rr.csv_cell(value), text)

    def test_cache_summary(self):
        self.assertEqual(rr.cache_summary(CACHES),
                         "L1d 32 KiB (1 CPU), L1i 64 KiB (1 CPU), L2 512 KiB (1 CPU), L3 4 MiB (4 CPUs)")
        self.assertEqual(rr.cache_summary([{"level": 2, "type": "Unified", "size_bytes": 1280 * KIB,
                                            "shared_by_cpus": 2}]), "L2 1280 KiB (2 CPUs)")
        self.assertEqual(rr.cache_summary([]), "cache sizes unknown (no sysfs cache information)")

    def test_rows(self):
        docs = fixture_docs()
        rows = list(csv.reader(io.StringIO(rr.results_csv(docs))))
        header, body = rows[0], rows[1:]
        self.assertEqual(header[:3], ["build", "label", "kernel"])
        self.assertEqual(header[-len(rr.CSV_FACT_COLUMNS):], list(rr.CSV_FACT_COLUMNS))
        self.assertNotIn("samples", header[header.index("n"):])
        self.assertEqual(len(body), len(docs) * len(KERNELS))
        column = {name: i for i, name in enumerate(header)}
        for doc in docs:
            for result in doc["results"]:
                key = (doc["profile"]["name"], str(doc["run"]["n"]), str(doc["run"]["threads"]), result["label"])
                matching = [r for r in body if (r[column["build"]], r[column["n"]], r[column["threads"]],
                                                r[column["label"]]) == key]
                self.assertEqual(len(matching), 1, key)
                row = matching[0]
                self.assertEqual(float(row[column["gbytes_per_s_best"]]), result["gbytes_per_s_best"])
                self.assertEqual(row[column["cpu_model"]], doc["machine"]["cpu_model"])
                self.assertEqual(row[column["clock_ghz"]], "")
                self.assertEqual(row[column["noisy"]], "false")
                self.assertEqual(row[column["required_features"]], "AVX")
                self.assertEqual(row[column["caches"]], rr.cache_summary(CACHES))

    def test_documents_of_different_fields_are_refused(self):
        docs = fixture_docs()
        docs[1]["results"] = [dict(r, extra=1) for r in docs[1]["results"]]
        with self.assertRaises(rr.RunError):
            rr.results_csv(docs)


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
                placed = rr._spread(heights, gap)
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
        groups, files, note, failed = rr.write_report(directory, raw, docs, {}, "2025-01-02 03:04 UTC", "gnuplot")
        self.assertIsNone(note)
        self.assertFalse(failed)
        return directory, groups, files

    def test_known_levels(self):
        directory, groups, files = self.write(fixture_docs())
        self.assertIn("roofline.svg", files)
        roofline = svg_texts(directory / "roofline.svg")
        for group in groups:
            who = rr.threads_text(group["threads"])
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
                series = f"{doc['profile']['name']} {label}, {rr.threads_text(doc['run']['threads'])}"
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


# ------------------------------------------------------------ end to end ----

def run_tool(args, env=None, cwd=None):
    return subprocess.run([sys.executable, str(TOOL), *args], capture_output=True, text=True,
                          env=env, cwd=cwd, stdin=subprocess.DEVNULL, timeout=600)


def listing(directory):
    return sorted(os.listdir(directory))


# A stand-in for roofline_<build>: writes the fixture document for the size
# and thread count asked for, in a layout of its own (which results.json
# must keep), and logs it. FAKE_LACKING names builds whose processor lacks
# an instruction set; FAKE_FAIL_ABOVE an element count above which it fails;
# FAKE_TEAM_LIMIT the largest team it reports, as OMP_THREAD_LIMIT would.
FAKE_PROGRAM = textwrap.dedent("""\
    #!{python}
    import json, os, sys
    build = os.path.basename(sys.argv[0])[len("roofline_"):]
    args = sys.argv[1:]
    n = int(args[args.index("-s") + 1])
    threads = int(next((a.split("=")[1] for a in args if a.startswith("--threads=")), "1"))
    threads = min(threads, int(os.environ.get("FAKE_TEAM_LIMIT", threads)))
    if build in os.environ.get("FAKE_LACKING", "").split(","):
        sys.stderr.write("./roofline_" + build + ": This processor lacks FMA3, which this build needs \\n")
        sys.exit(1)
    if n > int(os.environ.get("FAKE_FAIL_ABOVE", "1000000000000")):
        sys.stderr.write("./roofline_" + build + ": One of the mallocs failed \\n./roofline: Cannot allocate memory\\n")
        sys.exit(1)
    doc = json.load(open(os.path.join(os.path.dirname(sys.argv[0]), "template.json")))
    doc["profile"]["name"] = build
    doc["run"].update(n=n, bytes_per_array=8 * n, threads=threads)
    text = json.dumps(doc, indent=3) + "\\n\\n"
    if "-r" in args and args[args.index("-r") + 1] != "1":
        with open(os.environ["FAKE_LOG"], "a") as log:
            log.write(json.dumps(text) + "\\n")
    sys.stdout.write(text)
""")


class EndToEndStandIns(unittest.TestCase):
    """The tool against stand-in programs: what it keeps, what it refuses, and
    that a failure leaves nothing behind."""

    def setUp(self):
        self.work = temporary_directory(self)
        self.bin = self.work / "bin"
        self.bin.mkdir()
        (self.bin / "template.json").write_text(json.dumps(make_doc("avx", 4 * KIB)))
        for build in rr.BUILDS:
            program = self.bin / f"roofline_{build}"
            program.write_text(FAKE_PROGRAM.format(python=sys.executable))
            program.chmod(0o755)
        self.log = self.work / "log"
        self.env = dict(os.environ, FAKE_LOG=str(self.log))
        self.out = self.work / "reports" / "report"

    def tool(self, *args, **env):
        return run_tool(["--bin-dir", str(self.bin), "--out", str(self.out), "--gnuplot", "no-such-gnuplot",
                         *args], env=dict(self.env, **env))

    def logged(self):
        return [json.loads(line) for line in self.log.read_text().splitlines()]

    def test_documents_kept_as_written_and_rows_per_kernel(self):
        done = self.tool("--sizes", "1000,64KiB", "--builds", "avx,fma", FAKE_LACKING="fma")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn("skipping the fma build: ./roofline_fma: This processor lacks FMA3", done.stderr)
        written = (self.out / "results.json").read_text()
        texts = self.logged()
        self.assertEqual(len(texts), 2)
        self.assertEqual(written, "[\n" + ",\n".join(t.strip() for t in texts) + "\n]\n")
        rows = list(csv.DictReader(io.StringIO((self.out / "results.csv").read_text())))
        self.assertEqual(sorted((r["build"], r["n"], r["label"]) for r in rows),
                         sorted(("avx", n, label) for n in ("1000", "8192") for label in LABELS))
        ceilings = json.loads((self.out / "ceilings.json").read_text())
        self.assertEqual(ceilings["sweep"]["builds"], ["avx"])
        self.assertIn("fma", ceilings["sweep"]["skipped_builds"])
        self.assertEqual(ceilings["sweep"]["sizes_n"], [1000, 8192])
        self.assertIn("Bandwidth ceilings, 1 thread", done.stdout)

    def test_without_gnuplot_the_scripts_and_a_hint(self):
        done = self.tool("--sizes", "4KiB", "--builds", "sse2")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(listing(self.out), ["bandwidth.gp", "ceilings.json", "results.csv", "results.json",
                                             "roofline.gp"])
        hint = [line for line in done.stderr.splitlines() if "charts not drawn" in line]
        self.assertEqual(len(hint), 1, done.stderr)
        self.assertIn("apt-get install gnuplot-nox", hint[0])
        self.assertIn("gnuplot roofline.gp bandwidth.gp", hint[0])

    def test_failed_run_leaves_nothing(self):
        done = self.tool("--sizes", "1000,64KiB", "--builds", "avx", FAKE_FAIL_ABOVE="5000")
        self.assertEqual(done.returncode, 1)
        self.assertIn("One of the mallocs failed", done.stderr)
        self.assertIn("nothing written", done.stderr)
        self.assertEqual(done.stdout, "")
        self.assertEqual(listing(self.out.parent), [])

    def test_failed_run_keeps_the_earlier_report(self):
        self.assertEqual(self.tool("--sizes", "4KiB", "--builds", "avx").returncode, 0)
        before = {name: (self.out / name).read_bytes() for name in listing(self.out)}
        done = self.tool("--sizes", "1000,64KiB", "--builds", "avx", FAKE_FAIL_ABOVE="5000")
        self.assertEqual(done.returncode, 1)
        self.assertEqual({name: (self.out / name).read_bytes() for name in listing(self.out)}, before)
        self.assertEqual(listing(self.out.parent), ["report"])

    def test_new_report_replaces_an_earlier_one(self):
        self.assertEqual(self.tool("--sizes", "4KiB", "--builds", "avx").returncode, 0)
        done = self.tool("--sizes", "8KiB", "--builds", "noopt")
        self.assertEqual(done.returncode, 0, done.stderr)
        rows = list(csv.DictReader(io.StringIO((self.out / "results.csv").read_text())))
        self.assertEqual({(r["build"], r["n"]) for r in rows}, {("noopt", "1024")})
        self.assertEqual(listing(self.out.parent), ["report"])

    def test_all_threads(self):
        done = self.tool("--sizes", "4KiB", "--builds", "avx", "--threads", "all")
        self.assertEqual(done.returncode, 0, done.stderr)
        ceilings = json.loads((self.out / "ceilings.json").read_text())
        threads = ceilings["sweep"]["threads"]
        self.assertEqual(threads[0], 1)
        self.assertLessEqual(len(threads), 2)
        self.assertLessEqual(threads[-1], len(os.sched_getaffinity(0)))
        self.assertEqual([g["threads"] for g in ceilings["groups"]], threads)
        rows = list(csv.DictReader(io.StringIO((self.out / "results.csv").read_text())))
        self.assertEqual(sorted((r["threads"], r["label"]) for r in rows),
                         sorted((str(t), label) for t in threads for label in LABELS))

    def test_smaller_team_than_asked_for(self):
        cores = rr.core_count()
        if cores == 1:
            self.skipTest("one core: --threads all asks for no team")
        done = self.tool("--sizes", "4KiB", "--builds", "avx", "--threads", "all", FAKE_TEAM_LIMIT="2")
        self.assertEqual(done.returncode, 0, done.stderr)
        if cores > 2:
            self.assertIn(f"asked for {cores} threads, the OpenMP runtime started 2", done.stderr)
        ceilings = json.loads((self.out / "ceilings.json").read_text())
        self.assertEqual([g["threads"] for g in ceilings["groups"]], [1, 2])

    def test_bad_command_lines(self):
        a_file = self.work / "a-file"
        a_file.write_text("keep me\n")
        foreign = self.work / "reports" / "someone-elses"
        foreign.mkdir(parents=True)
        (foreign / "notes.txt").write_text("keep me too\n")
        empty_bin = self.work / "empty-bin"
        empty_bin.mkdir()
        cases = [
            # arguments, what the message says
            (["--builds", "avx,avx512"], "--builds: unknown build 'avx512'; choose from avx, noopt, sse2, fma"),
            (["--builds", ","], "--builds: the list is empty"),
            (["--sizes", "0"], "--sizes: '0': a size must be at least one element"),
            (["--sizes", "4KiB,0MiB"], "--sizes: '0MiB': a size must be at least one element"),
            (["--sizes", "12B"], "--sizes: '12B' is not a whole number of 8-byte elements"),
            (["--sizes", "lots"], "--sizes: 'lots' is not a size"),
            (["--threads", "3"], "argument --threads: invalid choice: '3'"),
            (["--samples", "0"], "--samples: must be between 1 and"),
            (["--min-time", "0"], "--min-time: must be between 1e-06 and 10 seconds"),
            (["--out", str(a_file)], f"--out {a_file}: is a file, not a directory"),
            (["--out", str(foreign)], f"--out {foreign}: the directory holds files this tool did not write"),
            (["--bin-dir", str(empty_bin)], f"--bin-dir: no roofline_avx, roofline_noopt, roofline_sse2, "
                                            f"roofline_fma in {empty_bin}"),
            (["--frobnicate"], "unrecognized arguments: --frobnicate"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                before = {p: listing(p) for p in (self.work, self.out.parent)}
                done = self.tool(*args)
                self.assertEqual(done.returncode, 2, done.stderr)
                self.assertEqual(done.stdout, "")
                last = done.stderr.splitlines()[-1]
                self.assertTrue(last.startswith("roofline-report: error: "), done.stderr)
                self.assertIn(message, last)
                self.assertEqual({p: listing(p) for p in before}, before)
                self.assertFalse(self.log.exists(), "no program ran")
        self.assertEqual(a_file.read_text(), "keep me\n")
        self.assertEqual(listing(foreign), ["notes.txt"])


class EndToEndPrograms(unittest.TestCase):
    """`roofline-report --quick` against two of the real programs, with one
    thread and with all cores."""

    BUILDS = ["sse2", "avx"]

    @classmethod
    def setUpClass(cls):
        cls.work = Path(tempfile.mkdtemp())
        cls.out = cls.work / "report"
        cls.done = run_tool(["--quick", "--builds", ",".join(cls.BUILDS), "--threads", "all",
                             "--bin-dir", str(BIN_DIR), "--out", str(cls.out)])
        if cls.done.returncode == 0:
            cls.docs = json.loads((cls.out / "results.json").read_text())
            cls.ceilings = json.loads((cls.out / "ceilings.json").read_text())

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    def setUp(self):
        self.assertEqual(self.done.returncode, 0, self.done.stderr)

    def program(self, build, *args):
        done = subprocess.run([str(BIN_DIR / f"roofline_{build}"), *args], capture_output=True, text=True,
                              stdin=subprocess.DEVNULL)
        self.assertEqual(done.returncode, 0, done.stderr)
        return done.stdout

    def test_files_and_summary(self):
        expected = {"results.json", "results.csv", "ceilings.json", "roofline.gp", "bandwidth.gp"}
        self.assertTrue(expected <= set(listing(self.out)), listing(self.out))
        self.assertEqual(listing(self.work), ["report"])
        self.assertEqual(self.done.stdout.count("Bandwidth ceilings"), len(self.ceilings["sweep"]["threads"]))
        self.assertIn(f"written to {self.out}/", self.done.stdout)

    def test_one_row_per_build_size_threads_kernel(self):
        builds = self.ceilings["sweep"]["builds"]
        self.assertIn("sse2", builds)
        self.assertEqual(set(builds) | set(self.ceilings["sweep"]["skipped_builds"]), set(self.BUILDS))
        threads = self.ceilings["sweep"]["threads"]
        self.assertEqual(threads[0], 1)
        sizes = self.ceilings["sweep"]["sizes_n"]
        self.assertGreaterEqual(len(sizes), 3)
        with open(self.out / "results.csv", newline="") as f:
            rows = list(csv.DictReader(f))
        keys = [(r["build"], int(r["n"]), int(r["threads"]), r["label"]) for r in rows]
        self.assertEqual(sorted(keys), sorted((b, n, t, label) for b in builds for n in sizes for t in threads
                                              for label in LABELS))
        self.assertTrue(all(r["build"] == r["profile"] for r in rows))
        self.assertEqual(len(self.docs), len(builds) * len(sizes) * len(threads))

    def test_csv_header_is_the_programs(self):
        header = self.program("sse2", "-s", "64", "-r", "1", "--format=csv", "--min-time=0.001").splitlines()[0]
        self.assertEqual((self.out / "results.csv").read_text().splitlines()[0], "build," + header)

    def test_csv_rows_read_as_the_programs_write_them(self):
        # Two runs of the same arguments agree in everything but the figures
        # that are measured.
        measured = {"calls_per_sample", "seconds_min", "seconds_median", "seconds_mean", "seconds_max", "cv",
                    "gflops_best", "gflops_median", "gbytes_per_s_best", "gbytes_per_s_median", "flops_per_cycle",
                    "bytes_per_cycle", "noisy", "clock_ghz", "timer_resolution_s", "clock_ghz_loaded",
                    "clock_ghz_loaded_min", "clock_ghz_loaded_max", "held_up_samples", "held_up_kept"}
        args = ["-s", "64", "-r", "1", "--min-time=0.001", "--threads=2"]
        native = list(csv.reader(io.StringIO(self.program("sse2", *args, "--format=csv"))))
        doc = json.loads(self.program("sse2", *args, "--format=json"))
        converted = list(csv.reader(io.StringIO("\n".join(",".join(r) for r in rr.csv_rows(doc)))))
        header = native[0]
        self.assertEqual(len(converted), len(native) - 1)
        for mine, theirs in zip(converted, native[1:]):
            for name, a, b in zip(header, mine, theirs):
                if name not in measured:
                    self.assertEqual(a, b, name)

    def test_evidence_is_a_measurement(self):
        for group in self.ceilings["groups"]:
            self.assertEqual(group["levels_known"], bool(self.docs[0]["machine"]["caches"]))
            ceilings = [c for c in group["bandwidth"] if c["evidence"]] + group["compute"]
            self.assertTrue(ceilings)
            for ceiling in ceilings:
                e = ceiling["evidence"]
                with self.subTest(threads=group["threads"], evidence=e):
                    doc = next(d for d in self.docs if (d["profile"]["name"], d["run"]["n"], d["run"]["threads"])
                               == (e["build"], e["n"], e["threads"]))
                    result = next(r for r in doc["results"] if r["label"] == e["label"])
                    self.assertEqual(result[e["figure"]], e["value"])
                    self.assertEqual(ceiling.get("gbytes_per_s", ceiling.get("gflops")), e["value"])

    def test_every_band_that_can_hold_a_working_set_has_a_ceiling(self):
        if not self.docs[0]["machine"]["caches"]:
            self.skipTest("the programs report no cache sizes on this machine: no bands")
        # The sweep was planned for the thread counts asked for; a smaller
        # team than asked for sees other bands.
        planned = [g for g in self.ceilings["groups"] if g["threads"] in self.ceilings["sweep"]["threads"]]
        self.assertTrue(planned)
        for group in planned:
            levels = {level["name"]: level for level in group["levels"]}
            self.assertEqual([c["level"] for c in group["bandwidth"]], list(levels))
            for ceiling in group["bandwidth"]:
                level = levels[ceiling["level"]]
                with self.subTest(threads=group["threads"], level=ceiling["level"]):
                    if level["band_empty"]:
                        self.assertTrue(ceiling["band_empty"])
                        self.assertIsNone(ceiling["gbytes_per_s"])
                        self.assertIn(f"{ceiling['level']}: band empty: this cache", self.done.stdout)
                    else:
                        self.assertFalse(ceiling["band_empty"])
                        self.assertIsNotNone(ceiling["evidence"], ceiling.get("note"))
                        working_set = ceiling["evidence"]["working_set_bytes"]
                        self.assertGreater(working_set, level["above_bytes"])
                        if level["up_to_bytes"] is not None:
                            self.assertLessEqual(working_set, level["up_to_bytes"])
                        self.assertGreater(ceiling["gbytes_per_s"], 0)

    def test_charts(self):
        if GNUPLOT is None:
            self.skipTest(NO_GNUPLOT)
        machine = self.docs[0]["machine"]
        roofline = svg_texts(self.out / "roofline.svg")
        for group in self.ceilings["groups"]:
            who = rr.threads_text(group["threads"])
            for ceiling in group["bandwidth"]:
                if ceiling["gbytes_per_s"] is not None:
                    self.assertTrue(has_text(roofline, f"{ceiling['level'] if not ceiling['overall'] else ''}",
                                             f"{ceiling['gbytes_per_s']:.1f} GB/s", who), ceiling)
            for ceiling in group["compute"]:
                self.assertTrue(has_text(roofline, f"{ceiling['build']} {ceiling['gflops']:.1f} GFLOP/s", who))
        for text in [f"{b} build" for b in self.ceilings["sweep"]["builds"]] + LABELS + [
                "ridge points", "arithmetic intensity (FLOP per byte", "performance (GFLOP/s",
                machine["cpu_model"], self.ceilings["date"]]:
            self.assertTrue(has_text(roofline, text), text)
        bandwidth = svg_texts(self.out / "bandwidth.svg")
        several = len(self.ceilings["sweep"]["threads"]) > 1
        for build in self.ceilings["sweep"]["builds"]:
            for threads in self.ceilings["sweep"]["threads"]:
                for label in LABELS:
                    series = f"{build} {label}" + (f", {rr.threads_text(threads)}" if several else "")
                    self.assertTrue(has_text(bandwidth, series), series)
        for cache in machine["caches"]:
            if cache["type"] != "Instruction":
                self.assertTrue(has_text(bandwidth, f"L{cache['level']}", "(1 thread)"), cache)
        for text in ("working set (bytes", "bandwidth (GB/s", machine["cpu_model"]):
            self.assertTrue(has_text(bandwidth, text), text)
        png = {"png", "pngcairo"} & GNUPLOT
        for name in ("roofline.png", "bandwidth.png"):
            with self.subTest(chart=name):
                if png:
                    self.assertEqual((self.out / name).read_bytes()[:8], b"\x89PNG\r\n\x1a\n")
                else:
                    self.assertFalse((self.out / name).exists())


def main():
    global BIN_DIR
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0], add_help=False)
    parser.add_argument("--bin-dir", type=Path, required=True, help="folder of the roofline_<build> programs")
    options, rest = parser.parse_known_args()
    BIN_DIR = options.bin_dir.resolve()
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)


if __name__ == "__main__":
    main()
