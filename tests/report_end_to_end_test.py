#!/usr/bin/env python3
"""Tests of roofline-report run as a user runs it.

    report_end_to_end_test.py --bin-dir DIR [unittest options]

A quick sweep of two of the programs in DIR with one thread and all cores;
stand-in programs that fail on purpose or lack an instruction set; a table
of bad command lines.
"""

import argparse
import csv
import io
import json
import os
import shutil
import subprocess
import sys
import tempfile
import textwrap
import unittest
from pathlib import Path

from report_fixture import (GNUPLOT, KIB, LABELS, NO_GNUPLOT, TOOL, has_text, make_doc, svg_texts, temporary_directory)
from roofline_report.csvfile import csv_rows
from roofline_report.plan import core_count
from roofline_report.runner import BUILDS
from roofline_report.units import threads_text

BIN_DIR = None  # set from the command line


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
        for build in BUILDS:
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
        cores = core_count()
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
                    "bytes_per_cycle", "noisy", "clock_ghz", "timer_resolution_s"}
        args = ["-s", "64", "-r", "1", "--min-time=0.001", "--threads=2"]
        native = list(csv.reader(io.StringIO(self.program("sse2", *args, "--format=csv"))))
        doc = json.loads(self.program("sse2", *args, "--format=json"))
        converted = list(csv.reader(io.StringIO("\n".join(",".join(r) for r in csv_rows(doc)))))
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
            who = threads_text(group["threads"])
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
                    series = f"{build} {label}" + (f", {threads_text(threads)}" if several else "")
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
