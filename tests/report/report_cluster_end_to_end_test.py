#!/usr/bin/env python3
"""roofline-report under a real MPI launcher, run as a user runs it.

    report_cluster_end_to_end_test.py --bin-dir DIR [--mpirun MPIRUN] [unittest options]

A quick sweep of the sse2 build (which every x86-64 processor runs) under
`mpirun -np 2 --oversubscribe`, with OMP_PLACES and OMP_PROC_BIND set as
the README advises (the programs then start themselves once more to read
the OpenMP runtime's verdict on them, which must stay out of the job): the page and ceilings.json have a row per
node and the aggregate, the aggregate roof is at most the nodes' together,
results.json keeps every rank's rows. And the launcher refused: one that is
not installed, and builds without an MPI program. The sweep is bounded by a
timeout, so that a hang is a failure. Without mpirun or the MPI programs
the sweep is skipped with a message; with CI=true that is a failure.
"""

import argparse
import json
import os
import shutil
import signal
import subprocess
import sys
import unittest
from pathlib import Path

from report_fixture import LABELS, SWEEP_LABELS, TOOL, temporary_directory

BIN_DIR = None
MPIRUN = None
IN_CI = os.environ.get("CI", "").lower() == "true"
TIMEOUT = 300  # seconds for the whole quick sweep
BUILD = "sse2"
# Open MPI refuses to start as root unless told twice.
ROOT_ENV = {"OMPI_ALLOW_RUN_AS_ROOT": "1", "OMPI_ALLOW_RUN_AS_ROOT_CONFIRM": "1"}


def run_tool(args, **env):
    """The tool in a session of its own, so that a timeout ends the launcher and every rank."""
    p = subprocess.Popen([sys.executable, str(TOOL), *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                         stdin=subprocess.DEVNULL, text=True, env=dict(os.environ, **ROOT_ENV, **env),
                         start_new_session=True)
    try:
        out, err = p.communicate(timeout=TIMEOUT)
    except subprocess.TimeoutExpired:
        os.killpg(p.pid, signal.SIGKILL)
        p.communicate()
        raise AssertionError(f"roofline-report {' '.join(args)} did not end within {TIMEOUT} s")
    return p.returncode, out, err


def unavailable(reason):
    if IN_CI:
        raise AssertionError(f"{reason}, and CI=true asks for the MPI tests")
    raise unittest.SkipTest(f"{reason}: the report is not checked under a launcher")


class UnderMpirun(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if MPIRUN is None:
            unavailable("mpirun is not installed (Debian: apt-get install openmpi-bin libopenmpi-dev)")
        builds = json.loads((BIN_DIR / "roofline_builds.json").read_text())["builds"]
        if not next((b.get("mpi_program") for b in builds if b["name"] == BUILD), None):
            unavailable(f"{BIN_DIR} holds no MPI programs (built without MPI)")
        holder = unittest.TestCase()
        cls.cleanup = holder.doCleanups
        cls.out = temporary_directory(holder) / "report"
        cls.status, cls.stdout, cls.stderr = run_tool(
            ["--bin-dir", str(BIN_DIR), "--builds", BUILD, "--quick", "--out", str(cls.out),
             "--launcher", f"{MPIRUN} -np 2 --oversubscribe"], OMP_PLACES="cores", OMP_PROC_BIND="close")

    @classmethod
    def tearDownClass(cls):
        cls.cleanup()

    def setUp(self):
        self.assertEqual(self.status, 0, self.stderr)
        self.ceilings = json.loads((self.out / "ceilings.json").read_text())
        self.cluster = self.ceilings["cluster"]

    def test_per_node_rows_and_the_aggregate(self):
        hosts = list(dict.fromkeys(r["node"] for r in self.cluster["rank_layout"]))
        self.assertEqual((self.cluster["ranks"], self.cluster["nodes"]), (2, len(hosts)))
        self.assertEqual([n["node"] for n in self.cluster["per_node"]], hosts)
        self.assertEqual(sorted(r for n in self.cluster["per_node"] for r in n["ranks"]), [0, 1])
        (aggregate,) = self.cluster["aggregate"]["groups"]
        self.assertEqual((aggregate["threads"], aggregate["threads_per_rank"], aggregate["ranks"]), (2, 1, 2))
        levels = [c["level"] for c in aggregate["bandwidth"]]
        self.assertIn("DRAM", levels)
        self.assertEqual([c["build"] for c in aggregate["compute"]], [BUILD])
        nodes = [n["groups"][0] for n in self.cluster["per_node"]]
        for level in levels:
            rates = [next(c["gbytes_per_s"] for c in g["bandwidth"] if c["level"] == level) for g in nodes]
            total = next(c["gbytes_per_s"] for c in aggregate["bandwidth"] if c["level"] == level)
            if total is None:
                continue
            # A run's aggregate takes all bytes over the slowest rank's
            # time, so it is never above its nodes' figures together; on
            # one node it is that node's.
            self.assertLessEqual(total, sum(r for r in rates if r) * (1 + 1e-6), level)
            if len(nodes) == 1:
                self.assertAlmostEqual(total, rates[0], msg=level)
        # The charts' ceilings are the aggregate's.
        self.assertEqual([g["threads"] for g in self.ceilings["groups"]], [2])

    def test_every_rank_kept_in_results_json(self):
        docs = json.loads((self.out / "results.json").read_text())
        self.assertEqual(len(docs), self.ceilings["sweep"]["runs"])
        for doc in docs:
            self.assertEqual([r["rank"] for r in doc["ranks"]], [0, 1])
            # The settings reached the ranks, and the runtime took them.
            self.assertEqual((doc["run"]["proc_bind"], doc["run"]["places_rejected"]), ("close", False))
            scopes = [r["scope"] for r in doc["results"]]
            self.assertEqual(scopes.count("rank"), 2 * scopes.count("all"))
            # One aggregate row per kernel the run timed: the five, and the
            # intensity sweep's eight where the run carried it.
            timed = sorted(r["label"] for r in doc["results"] if r["scope"] == "all")
            self.assertIn(timed, [sorted(LABELS), sorted(LABELS + SWEEP_LABELS)])

    def test_page_and_summary(self):
        html = (self.out / "index.html").read_text()
        section = html[html.index('<section id="cluster">'):]
        section = section[:section.index("</section>")]
        for node in self.cluster["per_node"]:
            self.assertIn(f"<th>node {node['node']}</th>", section)
            self.assertIn(f"Node {node['node']}, ranks ", section)
        self.assertIn("<th>aggregate</th>", section)
        self.assertIn("DRAM (GB/s)", section)
        self.assertIn(f"{BUILD} (GFLOP/s)", section)
        self.assertIn("Outliers", section)
        self.assertIn(f"Cluster: 2 ranks on {self.cluster['nodes']} node", self.stdout)
        self.assertIn("  ceiling ", self.stdout)
        self.assertEqual(self.ceilings["sweep"]["launcher"][1:], ["-np", "2", "--oversubscribe"])


class Refused(unittest.TestCase):
    """Launchers refused before anything runs: exit status 2 and a message."""

    def test_refusals(self):
        folder = temporary_directory(self)
        plain = folder / "plain"
        plain.mkdir()
        # A build list as CMake writes it where it found no MPI.
        builds = json.loads((BIN_DIR / "roofline_builds.json").read_text())
        for build in builds["builds"]:
            build.pop("mpi_program", None)
            (plain / build["program"]).symlink_to(BIN_DIR / build["program"])
        (plain / "roofline_builds.json").write_text(json.dumps(builds))
        launcher = shutil.which("mpirun") or sys.executable
        cases = [
            (["--bin-dir", str(plain), "--builds", BUILD, "--launcher", launcher],
             f"--launcher: the {BUILD} build has no MPI program"),
            (["--bin-dir", str(BIN_DIR), "--launcher", "no-such-launcher -np 2"],
             "--launcher: no program 'no-such-launcher' found"),
            (["--bin-dir", str(BIN_DIR), "--launcher", "mpirun -x 'A=1"], "--launcher \"mpirun -x 'A=1\""),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                status, out, err = run_tool(args + ["--out", str(folder / "report")])
                self.assertEqual(status, 2, err)
                self.assertIn(message, err)
                self.assertEqual(out, "")
                self.assertFalse((folder / "report").exists())


def main():
    global BIN_DIR, MPIRUN
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0], add_help=False)
    parser.add_argument("--bin-dir", type=Path, required=True)
    parser.add_argument("--mpirun", default=None)
    options, rest = parser.parse_known_args()
    BIN_DIR = options.bin_dir.resolve()
    MPIRUN = options.mpirun or shutil.which("mpirun") or shutil.which("mpiexec")
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)


if __name__ == "__main__":
    main()
