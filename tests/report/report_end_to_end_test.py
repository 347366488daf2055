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
import statistics
import subprocess
import sys
import tempfile
import textwrap
import unittest
from pathlib import Path

from report_fixture import (BUILD_LIST, LABELS, SWEEP_KERNELS, SWEEP_LABELS, TOOL, has_text, stand_in_programs,
                            svg_texts, temporary_directory)
from roofline_report.formats.csvfile import csv_rows
from roofline_report.running.plan import core_count
from roofline_report.report import REPORT_FILES
from roofline_report.analysis.levels import core_threads
from roofline_report.analysis.rounds import settle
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
# FAKE_TEAM_LIMIT the largest team it reports, as OMP_THREAD_LIMIT would;
# it reports the places and binding of the environment, as the programs'
# runtime does.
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
    # FAKE_DISTURB="build:n:first" slows the first run of that point to
    # half its rate; "build:n:always" slows every run of it, each by a
    # different factor, so that no two of its rounds agree.
    factor = 1.0
    for disturbance in filter(None, os.environ.get("FAKE_DISTURB", "").split(",")):
        b, size, how = disturbance.split(":")
        if (b, int(size)) == (build, n) and "-r" in args and args[args.index("-r") + 1] != "1":
            marker = os.environ["FAKE_LOG"] + ".ran." + build + "." + str(n)
            count = len(open(marker).read()) if os.path.exists(marker) else 0
            open(marker, "a").write("x")
            factor = 0.5 if how == "first" and count == 0 else 1.0 if how == "first" else 1.3 ** -(count + 1)
    if n > int(os.environ.get("FAKE_FAIL_ABOVE", "1000000000000")):
        sys.stderr.write("./roofline_" + build + ": One of the mallocs failed \\n./roofline: Cannot allocate memory\\n")
        sys.exit(1)
    most = next((int(a.split("=")[1]) for a in args if a.startswith("--sweep-max=")), None)
    template = "template_sweep.json" if "--sweep" in args or most else "template.json"
    doc = json.load(open(os.path.join(os.path.dirname(sys.argv[0]), template)))
    if most:
        doc["results"] = [r for r in doc["results"] if r["bound"] != "either" or r["flops_per_element"] <= most]
    doc["profile"]["name"] = build
    doc["run"].update(n=n, bytes_per_array=8 * n, threads=threads, places=os.environ.get("OMP_PLACES", "unset"),
                      proc_bind=os.environ.get("OMP_PROC_BIND", "false"))
    for result in doc["results"]:
        for name in ("gflops_best", "gflops_median", "gbytes_per_s_best", "gbytes_per_s_median"):
            result[name] *= factor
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
        stand_in_programs(self.bin, FAKE_PROGRAM)
        self.log = self.work / "log"
        self.env = dict(os.environ, FAKE_LOG=str(self.log))
        self.out = self.work / "reports" / "report"

    def tool(self, *args, **env):
        return run_tool(["--bin-dir", str(self.bin), "--out", str(self.out), *args], env=dict(self.env, **env))

    def logged(self):
        return [json.loads(line) for line in self.log.read_text().splitlines()]

    def test_documents_kept_as_written_and_rows_per_kernel(self):
        done = self.tool("--sizes", "1000,64KiB", "--builds", "avx,fma", "--no-sweep", FAKE_LACKING="fma")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn("skipping the fma build: ./roofline_fma: This processor lacks FMA3", done.stderr)
        written = (self.out / "results.json").read_text()
        texts = self.logged()
        # Two points, each in two rounds that agree: four runs.
        self.assertEqual(len(texts), 4)
        self.assertEqual(written, "[\n" + ",\n".join(t.strip() for t in texts) + "\n]\n")
        rows = list(csv.DictReader(io.StringIO((self.out / "results.csv").read_text())))
        self.assertEqual(sorted((r["build"], r["n"], r["label"]) for r in rows),
                         sorted(("avx", n, label) for n in ("1000", "8192") for label in LABELS for _ in range(2)))
        ceilings = json.loads((self.out / "ceilings.json").read_text())
        self.assertEqual(ceilings["sweep"]["builds"], ["avx"])
        # --no-sweep: no run asked for the sweep, and there is no traced roof.
        self.assertFalse(any(r["bound"] == "either" for d in json.loads(written) for r in d["results"]))
        self.assertEqual(ceilings["sweep"]["intensity_sweep"]["run"], False)
        self.assertEqual([g["intensity_sweep"]["builds"] for g in ceilings["groups"]], [[]])
        self.assertNotIn("sweep.svg", listing(self.out))
        self.assertIn("The intensity sweep was not run", (self.out / "index.html").read_text())
        self.assertIn("fma", ceilings["sweep"]["skipped_builds"])
        self.assertEqual(ceilings["sweep"]["sizes_n"], [1000, 8192])
        self.assertIn("Bandwidth ceilings, 1 thread", done.stdout)

    def test_default_is_every_build_this_processor_runs(self):
        done = self.tool("--sizes", "4KiB", FAKE_LACKING="avx512_fma,fma")
        self.assertEqual(done.returncode, 0, done.stderr)
        notes = [line for line in done.stderr.splitlines() if "skipping" in line]
        self.assertEqual(notes, [f"roofline-report: skipping the {b} build: ./roofline_{b}: This processor lacks "
                                 f"FMA3, which this build needs" for b in ("fma", "avx512_fma")])
        ceilings = json.loads((self.out / "ceilings.json").read_text())
        runnable = [b["name"] for b in BUILD_LIST if b["name"] not in ("fma", "avx512_fma")]
        self.assertEqual(ceilings["sweep"]["builds"], runnable)
        self.assertEqual(sorted(ceilings["sweep"]["skipped_builds"]), ["avx512_fma", "fma"])
        self.assertEqual(ceilings["sweep"]["build_list"], BUILD_LIST)
        self.assertEqual(sorted(listing(self.out)), sorted(REPORT_FILES - {"roofline.gp", "bandwidth.gp",
                                                                           "roofline.png", "bandwidth.png"}))
        page = (self.out / "index.html").read_text()
        for build in ("fma", "avx512_fma"):
            self.assertIn(f"The {build} build was skipped", page)
        self.assertNotIn("over one time, from the first", page)  # one thread only: no team's rule

    def test_rounds_stop_where_they_agree_and_go_on_where_they_do_not(self):
        # 24 points: three quarters of a round's time is room for about
        # eighteen more runs, far more than one point's four more rounds take.
        sizes = [str(1000 * k) for k in range(1, 13)]
        cases = [
            # disturbed point, runs per round, the point's rounds, whether it settles
            ("", [24, 24], 2, True),
            ("avx:2000:first", [24, 24, 1], 3, True),
            ("avx:2000:always", [24, 24, 1, 1, 1, 1], 6, False),
        ]
        for disturb, per_round, rounds, settles in cases:
            with self.subTest(disturb=disturb):
                for old in self.work.glob("log*"):
                    old.unlink()
                done = self.tool("--sizes", ",".join(sizes), "--builds", "avx,sse2", "--no-sweep",
                                 FAKE_DISTURB=disturb)
                self.assertEqual(done.returncode, 0, done.stderr)
                ceilings = json.loads((self.out / "ceilings.json").read_text())
                facts = ceilings["sweep"]["rounds"]
                self.assertEqual(facts["runs_per_round"], per_round)
                docs = json.loads((self.out / "results.json").read_text())
                self.assertEqual(len(docs), sum(per_round))
                self.assertEqual(len(self.logged()), sum(per_round))
                # Every round visits each of its points once.
                for number in range(1, len(per_round) + 1):
                    mine = [(d["profile"]["name"], d["run"]["n"]) for d, r in
                            zip(docs, ceilings["sweep"]["run_rounds"]) if r == number]
                    self.assertEqual(len(set(mine)), len(mine))
                point = [d for d in docs if (d["profile"]["name"], d["run"]["n"]) == ("avx", 2000)]
                self.assertEqual(len(point), rounds)
                page = (self.out / "index.html").read_text()
                group = ceilings["groups"][0]
                if settles:
                    self.assertEqual(facts["points_settled"], 24)
                    self.assertEqual(group["unsettled"], [])
                    self.assertEqual(group["noisy_results"], 0)
                    self.assertNotIn("did not settle", done.stdout + page)
                    # The disturbed round is set aside: the point's figure is
                    # what its undisturbed rounds measured.
                    l1 = next(c for c in group["bandwidth"] if c["level"] == "L1")
                    self.assertEqual(l1["gbytes_per_s"], 1.0)
                else:
                    self.assertEqual(facts["points_settled"], 23)
                    self.assertEqual({(e["build"], e["n"], e["rounds"]) for e in group["unsettled"]},
                                     {("avx", 2000, 6)})
                    self.assertEqual(group["noisy_results"], len(LABELS))
                    # The rounds' slowest is 1.3 ** -6, their fastest 1.3 ** -1.
                    spread = (1.3 ** -1 - 1.3 ** -6) / statistics.median(1.3 ** -k for k in range(1, 7))
                    line = (f"{len(LABELS)} of {24 * len(LABELS)} results did not settle within the time budget: "
                            f"the machine was too loaded for their rounds to agree within 5 % (they disagree by "
                            f"{100 * spread:.0f} % in the median, up to {100 * spread:.0f} %)")
                    self.assertIn(line, done.stdout)
                    self.assertIn(line, page)

    def test_repeat_compares_the_reports(self):
        done = self.tool("--sizes", "4KiB,64MiB", "--builds", "avx,sse2", "--repeat", "2",
                         FAKE_DISTURB="avx:8388608:always")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stdout.count("written to "), 2)
        self.assertEqual([line for line in done.stderr.splitlines() if "report " in line and " of 2" in line],
                         ["roofline-report: report 1 of 2", "roofline-report: report 2 of 2"])
        table = done.stdout[done.stdout.index("Repeatability of 2 reports"):].splitlines()
        rows = {line.split("  ")[1].strip(): line.split() for line in table[2:] if line.startswith("  ") and
                not line.strip().startswith(("ceilings:", "ridges:"))}
        ceilings = json.loads((self.out / "ceilings.json").read_text())
        group = ceilings["groups"][0]
        # Every ceiling the report measured has its row; the stand-ins
        # measure the same every time, but for avx at 64 MiB, whose rounds
        # never agree, slower than sse2's there, which sets DRAM's ceiling.
        self.assertEqual({name for name in rows if "GB/s" in name},
                         {f"{c['level']} GB/s, 1 thread" for c in group["bandwidth"] if c["gbytes_per_s"]})
        self.assertEqual(rows["L1 GB/s, 1 thread"][-6:], ["1", "1", "1", "±", "0.0", "%"])
        for build in ("avx", "sse2"):
            self.assertEqual(rows[f"{build} GFLOP/s, 1 thread"][-6:], ["1", "1", "1", "±", "0.0", "%"])
        self.assertRegex(done.stdout, r"ceilings: (\d+) of \1 within ± 5 % of the median")

    def test_failed_run_leaves_nothing(self):
        # Not even the folders it made for --out.
        self.out = self.work / "reports" / "a" / "b" / "report"
        done = self.tool("--sizes", "1000,64KiB", "--builds", "avx", FAKE_FAIL_ABOVE="5000")
        self.assertEqual(done.returncode, 1)
        self.assertIn("One of the mallocs failed", done.stderr)
        self.assertIn("nothing written", done.stderr)
        self.assertEqual(done.stdout, "")
        self.assertFalse((self.work / "reports").exists())

    def test_failed_run_keeps_the_earlier_report(self):
        self.assertEqual(self.tool("--sizes", "4KiB", "--builds", "avx").returncode, 0)
        before = {name: (self.out / name).read_bytes() for name in listing(self.out)}
        done = self.tool("--sizes", "1000,64KiB", "--builds", "avx", FAKE_FAIL_ABOVE="5000")
        self.assertEqual(done.returncode, 1)
        self.assertEqual({name: (self.out / name).read_bytes() for name in listing(self.out)}, before)
        self.assertEqual(listing(self.out.parent), ["report"])

    def test_new_report_replaces_an_earlier_one(self):
        # A name as long as a file system allows: the hidden names beside it
        # (the lock, the new report while it is built) are shorter.
        for name in ("report", "r" * 250):
            with self.subTest(name=name[:10]):
                self.out = self.work / "reports" / name
                self.assertEqual(self.tool("--sizes", "4KiB", "--builds", "avx").returncode, 0)
                done = self.tool("--sizes", "8KiB", "--builds", "noopt")
                self.assertEqual(done.returncode, 0, done.stderr)
                rows = list(csv.DictReader(io.StringIO((self.out / "results.csv").read_text())))
                self.assertEqual({(r["build"], r["n"]) for r in rows}, {("noopt", "1024")})
                self.assertEqual(listing(self.out.parent), [name])
                shutil.rmtree(self.out.parent)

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
        # A team's run holds the size asked for per thread: 4 KiB, 512
        # elements, in each thread's block of each array; the only size,
        # it carries the intensity sweep, in L1 for one thread and the team.
        self.assertEqual({(r["threads"], r["n"], r["label"]) for r in rows},
                         {(str(t), str(512 * t), label) for t in threads for label in LABELS + SWEEP_LABELS})
        self.assertEqual(ceilings["sweep"]["intensity_sweep"]["sizes_per_thread_n"], {str(t): {"L1": 512}
                                                                                      for t in threads})
        self.assertEqual(ceilings["sweep"]["sizes_per_thread_n"], {str(t): [512] for t in threads})
        page = (self.out / "index.html").read_text()
        self.assertEqual("over one time, from the first" in page, threads[-1] > 1)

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
        # A build list naming a program that is not there.
        half_bin = self.work / "half-bin"
        shutil.copytree(self.bin, half_bin)
        (half_bin / "roofline_sse2").unlink()
        # Programs whose kernel table or field list is missing: the report
        # would stop only after its sweep, so it refuses before.
        tableless = {}
        for name in ("roofline_kernels.json", "roofline_fields.json"):
            tableless[name] = self.work / f"no-{name}-bin"
            shutil.copytree(self.bin, tableless[name])
            (tableless[name] / name).unlink()
        cases = [
            # arguments, what the message says
            (["--builds", "avx,avx512"], "--builds: unknown build 'avx512'; choose from avx, noopt, sse2, fma, "
                                         "avx_fma, avx512_fma"),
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
            (["--bin-dir", str(empty_bin)], f"--bin-dir: no roofline_builds.json in {empty_bin}"),
            (["--bin-dir", str(half_bin)], f"--bin-dir: no roofline_sse2 in {half_bin}"),
            (["--bin-dir", str(tableless["roofline_kernels.json"])],
             f"--bin-dir: no roofline_kernels.json in {tableless['roofline_kernels.json']}"),
            (["--bin-dir", str(tableless["roofline_fields.json"])],
             f"--bin-dir: no roofline_fields.json in {tableless['roofline_fields.json']}"),
            (["--bin-dir", str(a_file)], f"--bin-dir {a_file}: is a file, not a directory"),
            (["--frobnicate"], "unrecognized arguments: --frobnicate"),
            (["--repeat", "0"], "--repeat: must be between 1 and 100"),
            (["--repeat", "-2"], "--repeat: must be between 1 and 100"),
            (["--cpu", "99999"], "--cpu 99999: not a CPU this report may run on ("),
            (["--cpu", "-1"], "--cpu -1: not a CPU this report may run on ("),
            (["--cpu", "x"], "--cpu x: not a CPU this report may run on ("),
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
        self.assertEqual(listing(self.out), ["bandwidth.svg", "ceilings.json", "index.html", "results.csv",
                                             "results.json", "roofline.svg", "sweep.svg"])
        self.assertEqual(listing(self.work), ["report"])
        self.assertEqual(self.done.stdout.count("Bandwidth ceilings"), len(self.ceilings["sweep"]["threads"]))
        self.assertIn(f"written to {self.out}/", self.done.stdout)

    def test_one_row_per_build_size_threads_kernel(self):
        builds = self.ceilings["sweep"]["builds"]
        self.assertIn("sse2", builds)
        self.assertEqual(set(builds) | set(self.ceilings["sweep"]["skipped_builds"]), set(self.BUILDS))
        threads = self.ceilings["sweep"]["threads"]
        self.assertEqual(threads[0], 1)
        per_thread = self.ceilings["sweep"]["sizes_per_thread_n"]
        self.assertEqual(per_thread["1"], self.ceilings["sweep"]["sizes_n"])
        self.assertGreaterEqual(len(per_thread["1"]), 3)
        with open(self.out / "results.csv", newline="") as f:
            rows = list(csv.DictReader(f))
        keys = [(r["build"], int(r["n"]), int(r["threads"]), r["label"]) for r in rows]
        # The runs at the sizes the intensity sweep chose carry its kernels
        # too, unless a run left it out.
        planned = self.ceilings["sweep"]["intensity_sweep"]
        self.assertTrue(planned["run"])
        left_out = {(e["build"], e["n"], e["threads"]) for e in planned["left_out"]
                    if not e.get("made_in_first_round") and not e.get("sweep_most_flops")}
        # A sweep the first round made before its level was measured, and
        # the later rounds leave out, has the first round's rows only.
        first_only = {(b, n, t, label) for e in planned["left_out"] if e.get("made_in_first_round")
                      for b, n, t in [(e["build"], e["n"], e["threads"])] for label in SWEEP_LABELS}
        # A DRAM sweep cut short has its dearer kernels' rows from the
        # rounds before the cut only, none in the rounds after it.
        above_top = {(e["build"], e["n"], e["threads"], label) for e in planned["left_out"]
                     if e.get("sweep_most_flops") for label, _, flops, *_ in SWEEP_KERNELS
                     if flops > e["sweep_most_flops"]}
        # Where the plan has two sizes in a level's band, the sweep runs at both.
        swept = {(b, n * t, t) for b in builds for t in threads
                 for n in [*planned["sizes_per_thread_n"][str(t)].values(),
                           *planned["second_sizes_per_thread_n"][str(t)].values()]
                 if (b, n * t, t) not in left_out}
        self.assertTrue(swept)
        not_run = {(e["build"], e["n"], e["threads"]) for e in self.ceilings["sweep"]["runs_left_out"]}
        # Each point in at least two rounds, each of its runs a row per kernel.
        self.assertEqual(set(keys) - above_top, {(b, n * t, t, label) for b in builds for t in threads
                                                 for n in per_thread[str(t)] if (b, n * t, t) not in not_run
                                                 for label in LABELS + (SWEEP_LABELS if (b, n * t, t) in swept
                                                                        else [])} - above_top,
                         self.ceilings["sweep"]["runs_left_out"])
        self.assertGreaterEqual(min(keys.count(k) for k in keys if k not in first_only | above_top), 2)
        for b, n, t, label in above_top:
            self.assertLess(keys.count((b, n, t, label)), keys.count((b, n, t, LABELS[0])), label)
        self.assertTrue(all(keys.count(k) == 1 for k in first_only - above_top))
        self.assertTrue(all(r["build"] == r["profile"] for r in rows))
        points = {(d["profile"]["name"], d["run"]["n"], d["run"]["threads"]) for d in self.docs}
        self.assertEqual(len(points) + len(not_run), len(builds) * sum(len(per_thread[str(t)]) for t in threads))
        self.assertEqual(len(self.docs), sum(self.ceilings["sweep"]["rounds"]["runs_per_round"]))

    def test_runs_are_pinned_where_the_documents_say(self):
        # One-thread runs on the first CPU of the tool's mask, bound there by
        # the OpenMP runtime; teams one thread per core, closely packed,
        # unless the environment says otherwise.
        first = min(os.sched_getaffinity(0))
        placed = {(d["run"]["threads"], d["run"]["places"], d["run"]["proc_bind"]) for d in self.docs}
        team = {(t, p, b) for t, p, b in placed if t > 1}
        self.assertEqual(placed - team, {(1, f"{{{first}}}", "true")})
        for threads, places, bind in team:
            self.assertEqual(bind, os.environ.get("OMP_PROC_BIND", "close"))
            if "OMP_PLACES" not in os.environ:
                self.assertEqual(places.count("{"), threads)
        facts = self.ceilings["sweep"]["placement"]
        self.assertEqual((facts["one_thread_cpu"], facts["chosen_by"]),
                         (first, "the first CPU of the report's affinity mask"))
        self.assertIn(f"placement: one-thread runs pinned to CPU {first} ", self.done.stdout)
        self.assertIn(f"<td>CPU {first}</td>", (self.out / "index.html").read_text())

    def test_csv_header_is_the_programs(self):
        header = self.program("sse2", "-s", "64", "-r", "1", "--format=csv", "--min-time=0.001").splitlines()[0]
        self.assertEqual((self.out / "results.csv").read_text().splitlines()[0], "build," + header)

    def test_csv_rows_read_as_the_programs_write_them(self):
        # Two runs of the same arguments agree in everything but the figures
        # that are measured.
        measured = {"calls_per_sample", "seconds_min", "seconds_median", "seconds_mean", "seconds_max", "cv",
                    "gflops_best", "gflops_median", "gbytes_per_s_best", "gbytes_per_s_median", "flops_per_cycle",
                    "bytes_per_cycle", "noisy", "clock_ghz", "timer_resolution_s", "clock_ghz_loaded",
                    "clock_ghz_loaded_min", "clock_ghz_loaded_max", "held_up_retaken", "held_up_kept"}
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
            # Each build's clock in the report: the median of its runs' own
            # clocks under load.
            mine = [d for d in self.docs if d["run"]["threads"] == group["threads"]]
            clocks = {b: statistics.median(d["run"]["clock_ghz_loaded"] for d in mine if d["profile"]["name"] == b)
                      for b in {d["profile"]["name"] for d in mine}}
            # A core's own caches: shared by no more CPUs than its L1.
            own = core_threads(self.docs[0]["machine"])
            private = {level["name"] for level in group["levels"]
                       if (level.get("cache") or {}).get("shared_by_cpus", own + 1) <= own}
            for ceiling in ceilings:
                e = ceiling["evidence"]
                with self.subTest(threads=group["threads"], evidence=e):
                    # The point's rounds as the programs wrote them; the
                    # figure is the median of those that agree, each round
                    # brought from its run's clock to its build's where the
                    # rate follows the clock: a private cache's bandwidth,
                    # a compute ceiling; as measured from a shared cache and
                    # from DRAM.
                    runs = [d for d in self.docs if (d["profile"]["name"], d["run"]["n"], d["run"]["threads"])
                            == (e["build"], e["n"], e["threads"])]
                    rounds = [next(r for r in d["results"] if r["label"] == e["label"]) for d in runs]
                    follows = ceiling.get("level") in private or "gflops" in ceiling
                    clock = clocks[e["build"]] if follows and group["levels_known"] and len(runs) > 1 else None
                    self.assertEqual(ceiling.get("at_clock_ghz"), clock)
                    factors = [clock / d["run"]["clock_ghz_loaded"] if clock else 1.0 for d in runs]
                    kept = settle([r["gflops_best"] * f for r, f in zip(rounds, factors)]).kept
                    figures = [rounds[i][e["figure"]] * factors[i] for i in kept]
                    self.assertAlmostEqual(statistics.median(figures), e["value"], delta=1e-9 * e["value"])
                    self.assertEqual(e["interval"], [min(figures), max(figures)])
                    self.assertEqual(ceiling.get("gbytes_per_s", ceiling.get("gflops")), e["value"])
                    if clock:
                        self.assertAlmostEqual(ceiling["per_cycle"], e["value"] / clock / e["threads"])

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
                        self.assertIn(f"{ceiling['level']}: band empty: 75 % of this cache", self.done.stdout)
                    else:
                        self.assertFalse(ceiling["band_empty"])
                        self.assertIsNotNone(ceiling["evidence"], ceiling.get("note"))
                        working_set = ceiling["evidence"]["working_set_bytes"]
                        self.assertGreater(working_set, level["above_bytes"])
                        if level["up_to_bytes"] is not None:
                            self.assertLessEqual(working_set, level["up_to_bytes"])
                        self.assertGreater(ceiling["gbytes_per_s"], 0)

    def test_charts(self):
        roofline = svg_texts(self.out / "roofline.svg")
        for group in self.ceilings["groups"]:
            self.assertTrue(has_text(roofline, f"Roofline, {threads_text(group['threads'])}"))
            for ceiling in group["bandwidth"]:
                if ceiling["gbytes_per_s"] is not None:
                    self.assertTrue(has_text(roofline, f"{ceiling['gbytes_per_s']:.1f} GB/s"), ceiling)
            for ceiling in group["compute"]:
                self.assertTrue(has_text(roofline, f"{ceiling['build']} {ceiling['gflops']:.1f} GFLOP/s"), ceiling)
        bandwidth = svg_texts(self.out / "bandwidth.svg")
        for label in ("1/16 simple: GB/s", "1/16 fuseaware: GB/s", "1/8 vo: GB/s", "GFLOP/s"):
            self.assertTrue(has_text(bandwidth, label), label)
        page = (self.out / "index.html").read_text()
        self.assertIn(self.docs[0]["machine"]["cpu_model"], page)
        traced = svg_texts(self.out / "sweep.svg")
        for group in self.ceilings["groups"]:
            for entry in group["intensity_sweep"]["builds"]:
                self.assertTrue(has_text(traced, f"{entry['build']}, {threads_text(group['threads'])}"), entry["build"])


def main():
    global BIN_DIR
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0], add_help=False)
    parser.add_argument("--bin-dir", type=Path, required=True, help="folder of the roofline_<build> programs")
    options, rest = parser.parse_known_args()
    BIN_DIR = options.bin_dir.resolve()
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)


if __name__ == "__main__":
    main()
