#!/usr/bin/env python3
"""Tests of roofline-report: Ceilings, their evidence, the summary and the roofline markers."""

import unittest
import xml.etree.ElementTree as ET
from pathlib import Path

from report_fixture import (BETWEEN_BANDS_ROWS, FIXTURE_ROWS, KERNELS, KIB, MIB, by_level, fixture_docs, group_of, machine, make_doc)
from roofline_report.analysis.ceilings import Entry, derive_ceilings, memory_served, roofline_markers
from roofline_report.analysis.levels import level_of, memory_levels, working_set_bytes
from roofline_report.rendering.page import ceilings_tables
from roofline_report.report import summary


class FixtureCeilings(unittest.TestCase):
    """Ceilings and their evidence, from the runs of FIXTURE_ROWS."""

    @classmethod
    def setUpClass(cls):
        cls.groups = derive_ceilings(fixture_docs())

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
        self.assertEqual([g["noisy_results"] for g in derive_ceilings(docs)], [2, 0])

    def test_bandwidth_per_level(self):
        cases = [
            # threads, level, GB/s, build, label, bytes per array, working set
            (1, "L1", 300, "avx", "1/16 simple", 4 * KIB, 4 * KIB),
            (1, "L2", 320, "sse2", "1/16 fuseaware", 24 * KIB, 72 * KIB),
            (1, "L3", 90, "avx", "1/16 simple", 2 * MIB, 2 * MIB),
            (1, "DRAM", 60, "sse2", "1/16 fuseaware", 4 * MIB, 12 * MIB),
            (4, "L2", 700, "avx", "1/16 simple", 1536 * KIB, 1536 * KIB),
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

    def test_dram_ceiling_sets_aside_what_a_cache_served(self):
        one, four = (by_level(group_of(self.groups, t))["DRAM"] for t in (1, 4))
        # One thread: 1/16 simple's 95 GB/s at 16 MiB and 70 at 32 MiB are
        # over 1.5 times its 20 at the 64 MiB arrays, and are set aside;
        # 1/16 fuseaware's 60 at 12 MiB is within 1.5 times its 50 there,
        # and stays the ceiling.
        self.assertEqual((one["gbytes_per_s"], one["evidence"]["label"]), (60, "1/16 fuseaware"))
        self.assertEqual((one["at_largest_arrays"]["value"], one["at_largest_arrays"]["bytes_per_array"],
                          one["at_largest_arrays"]["label"]), (50, 64 * MIB, "1/16 fuseaware"))
        self.assertEqual(one["set_aside_results"], 2)
        self.assertEqual(sorted((a["build"], a["n"], a["gbytes_per_s"]) for a in one["set_aside"]),
                         [("sse2", 2 * MIB, 95), ("sse2", 4 * MIB, 70)])
        self.assertIn("2 results of this band set aside, each more than 1.5 times its kernel's best at the largest "
                      "arrays (64 MiB each), the fastest 95.0 GB/s (1/16 simple, sse2, a 16 MiB working set)",
                      one["note"])
        # Four threads: one size, nothing set aside, no note.
        self.assertEqual((four["at_largest_arrays"]["value"], four["set_aside_results"]), (80, 0))
        self.assertNotIn("note", four)

    def test_memory_served(self):
        def entry(build, label, mib, rate):
            return Entry({"run": {"n": mib * MIB // 8}, "profile": {"name": build}},
                         {"label": label, "gbytes_per_s_best": rate}, mib * MIB, "DRAM")

        cases = [
            # what was measured (build, kernel, MiB per array, GB/s), the rates set aside
            ("a plateau", [("avx", "1/16 simple", 64, 50), ("avx", "1/16 simple", 256, 45)], []),
            ("exactly 1.5 times stays", [("avx", "1/16 simple", 64, 60), ("avx", "1/16 simple", 256, 40)], []),
            ("a cache still serving", [("avx", "1/16 simple", 64, 61), ("avx", "1/16 simple", 256, 40)], [61]),
            # Each kernel against its own rate at the largest arrays: the
            # fuseaware 80 is below 1/16 simple's 100 there, yet 1.6 times
            # its own 50.
            ("per kernel", [("avx", "1/16 simple", 256, 100), ("avx", "1/16 fuseaware", 64, 80),
                            ("avx", "1/16 fuseaware", 256, 50), ("avx", "1/16 simple", 64, 140)], [80]),
            # The best build at the largest arrays is the reference.
            ("over the builds", [("sse2", "1/16 simple", 256, 40), ("avx", "1/16 simple", 256, 60),
                                 ("sse2", "1/16 simple", 64, 85)], []),
            # A kernel not measured at the largest arrays is held to the best there.
            ("not measured at the largest arrays", [("avx", "1/8 vo", 64, 500), ("avx", "1/8 vo", 128, 55),
                                                    ("avx", "1/16 simple", 256, 40)], [500]),
            ("two set aside", [("avx", "1/16 simple", 64, 90), ("sse2", "1/16 simple", 128, 70),
                               ("avx", "1/16 simple", 256, 40)], [90, 70]),
            ("the largest arrays without a rate", [("avx", "1/16 simple", 64, 90),
                                                   ("avx", "1/16 simple", 128, 40),
                                                   ("avx", "1/16 simple", 256, None)], [90]),
            ("a result without a rate stays", [("avx", "1/16 simple", 64, None), ("avx", "1/16 simple", 256, 40)],
             []),
            ("nothing measured", [], []),
        ]
        for name, rows, aside in cases:
            with self.subTest(case=name):
                band = [entry(*row) for row in rows]
                kept, set_aside = memory_served(band)
                self.assertEqual([e.result["gbytes_per_s_best"] for e in set_aside], aside)
                self.assertEqual(len(kept) + len(set_aside), len(band))

    def test_levels_without_a_measurement_say_so(self):
        levels = by_level(group_of(self.groups, 4))
        page = ET.fromstring("<div>" + ceilings_tables(group_of(self.groups, 4)) + "</div>")
        page_rows = [["".join(cell.itertext()) for cell in row][:6] for row in page.iter("tr")]
        # Four threads: L1 has a band, but no run of a memory-bound kernel
        # fell in it; L3's band is empty.
        for name, note in (("L1", "no working set of a memory-bound kernel in this band was measured"),
                           ("L3", "band empty: 75 % of this cache (4 MiB for 4 threads) is no more than 2 times "
                                  "the 2 MiB of L2, so no working set is served by it rather than by L2; no ceiling")):
            with self.subTest(level=name):
                self.assertIsNone(levels[name]["gbytes_per_s"])
                self.assertIsNone(levels[name]["evidence"])
                self.assertEqual(levels[name]["sizes_in_band"], 0)
                self.assertEqual(levels[name]["note"], note)
                self.assertEqual(levels[name]["band_empty"], name == "L3")
                # The page's bandwidth table gives the note in the level's row.
                band = "none (band empty)" if name == "L3" else "up to 96 KiB"
                self.assertIn([name, band, "-", "", "", note], page_rows)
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
                self.assertIsNone(level_of(working_set_bytes(doc, result),
                                              memory_levels(doc["machine"], threads)))
        # The fast runs come first, so that they would be met first too.
        docs = fixture_docs(rows=BETWEEN_BANDS_ROWS) + fixture_docs()
        groups = derive_ceilings(docs)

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
            return sorted((m["build"], m["label"], m["where"], m["gflops"]) for m in roofline_markers(docs, 1))

        self.assertEqual(markers(docs), markers(fixture_docs()))
        # With the cache sizes unknown, the same runs do count: it is the
        # bands that leave them out.
        unknown = group_of(derive_ceilings(fixture_docs([], BETWEEN_BANDS_ROWS) + fixture_docs([])), 1)
        self.assertEqual(unknown["bandwidth"][0]["gbytes_per_s"], 990)
        self.assertAlmostEqual(next(c for c in unknown["compute"] if c["build"] == "avx")["gflops"], 950)

    def test_summary_shows_the_bands(self):
        sweep = {"runs": 9, "builds": ["avx", "sse2"], "sizes_n": [512, 8388608], "threads": [1, 4], "seconds": 3}
        text = summary(self.groups, machine(), Path("/tmp/report"), ["results.json"], sweep)
        one, four = text.split("Bandwidth ceilings, 4 threads")
        rows = {1: [line.split() for line in one.splitlines()], 4: [line.split() for line in four.splitlines()]}
        cases = [
            # threads, the first cells of a row
            (1, ["L1", "up", "to", "24", "KiB", "300.0"]),
            # One round of each point: no spread ("-").
            (1, ["L2", "64", "KiB", "to", "384", "KiB", "320.0", "-", "sse2", "1/16", "fuseaware", "72", "KiB"]),
            (1, ["L3", "1", "MiB", "to", "3", "MiB", "90.0"]),
            (1, ["DRAM", "above", "8", "MiB", "60.0"]),
            (4, ["L1", "up", "to", "96", "KiB", "-", "no", "size", "measured", "in", "this", "band"]),
            (4, ["L2", "256", "KiB", "to", "1.5", "MiB", "700.0"]),
            (4, ["L3", "none", "(band", "empty)", "-", "no", "ceiling,", "see", "below"]),
            (4, ["DRAM", "above", "8", "MiB", "80.0"]),
            (4, ["L3:", "band", "empty:", "75", "%", "of", "this", "cache", "(4", "MiB", "for", "4", "threads)", "is",
                 "no", "more", "than", "2", "times", "the", "2", "MiB", "of", "L2,", "so", "no", "working", "set", "is",
                 "served", "by", "it", "rather", "than", "by", "L2;", "no", "ceiling"]),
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
            (4, "avx", 1, "8 simple", 1536 * KIB),  # the DRAM-sized run does not count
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
        markers = {(m["build"], m["label"], m["where"]): m for m in roofline_markers(fixture_docs(), 1)}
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
        groups = derive_ceilings(fixture_docs(caches=[]))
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
        markers = {m["where"] for m in roofline_markers(fixture_docs(caches=[]), 1)}
        self.assertEqual(markers, {"smallest", "largest"})


if __name__ == "__main__":
    unittest.main(verbosity=2)
