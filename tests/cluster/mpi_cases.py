#!/usr/bin/env python3
"""The MPI programs, run under a real launcher on this one machine: mpirun,
or srun where a Slurm controller answers.

- four ranks, oversubscribed, in JSON, CSV and the table: every rank is
  reported once, with its host and node-local rank; the calls per sample are
  the same on every rank; sample by sample the aggregate's time is the
  slowest rank's and a node's the slowest of its ranks'; the aggregate's
  GB/s is at most the sum of the ranks'; the outliers are the ranks below
  0.9 of the median of the ranks' medians; the warning of shared CPUs comes
  exactly when the ranks' CPU sets overlap or a rank has more threads than
  CPUs, and under mpirun (which binds four ranks to the whole package) it
  always comes;
- one process without a launcher: one rank, the aggregate its own samples,
  no warning of shared CPUs, and a failure reported as the single-process
  program reports it;
- failures on one rank (arrays too large, a bad argument, a processor
  feature it lacks): every rank ends, the status is 1, and one message on
  standard error names the failing rank and its host; under mpirun, each
  rank's own status is 1, also that of a rank that finished on its own
  (a plain run, --help) while another failed;
- ranks given different run counts: every rank ends with status 1, one
  message names the option and which ranks were given what, and no rank is
  left behind.

Every launch is bounded by a timeout: a hang is a failure. Nothing here
depends on how fast anything ran.

    mpi_cases.py (--mpirun MPIRUN | --srun SRUN) --builds roofline_builds.json --bin-dir DIR

With --srun the test exits with 77 (skipped) when no Slurm controller
answers; the single-process cases run under --mpirun only.
"""

import argparse
import csv
import io
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
from typing import List, Tuple

TIMEOUT = 180  # seconds for one launch, on a two-core machine with four ranks
FAST = ["--min-time=0.001"]
SIZE = ["-s", "2000", "-r", "3"]
SHARED_CPUS = "CPUs shared on "
# Open MPI refuses to start as root unless told twice.
ROOT_ENV = {"OMPI_ALLOW_RUN_AS_ROOT": "1", "OMPI_ALLOW_RUN_AS_ROOT_CONFIRM": "1"}


class Run:
    def __init__(self, argv: List[str], env: dict = None, timeout: float = TIMEOUT):
        self.argv = argv
        env = dict(os.environ, **ROOT_ENV, **(env or {}))
        # A session of its own, so that a timeout ends the launcher and every rank.
        p = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env, start_new_session=True)
        try:
            out, err = p.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            os.killpg(p.pid, signal.SIGKILL)
            out, err = p.communicate()
            self.status, self.stdout, self.stderr = None, out.decode(), err.decode()
            return
        self.status, self.stdout, self.stderr = p.returncode, out.decode(), err.decode()

    def __str__(self):
        return " ".join(self.argv)


class Checker:
    def __init__(self):
        self.failures = 0
        self.passed = 0

    def check(self, ok: bool, what: str, run: Run = None):
        if ok:
            self.passed += 1
            return True
        self.failures += 1
        print("FAIL %s%s" % (what, "\n    in: %s" % run if run else ""))
        if run is not None and run.stderr:
            print("    stderr: " + run.stderr.strip().replace("\n", "\n            "))
        return False


class Launcher:
    """Starts groups of ranks, each group one command line, as one job."""

    def __init__(self, mpirun: str = None, srun: str = None):
        self.mpirun, self.srun = mpirun, srun
        self.always_shares = mpirun is not None
        self.scratch = tempfile.mkdtemp(prefix="mpi_cases_")

    def argv(self, groups: List[Tuple[int, List[str]]]) -> List[str]:
        if self.mpirun:
            argv = [self.mpirun, "--oversubscribe"]
            for i, (count, command) in enumerate(groups):
                argv += ([":"] if i else []) + ["-np", str(count)] + command
            return argv
        # srun: more ranks than CPUs allowed (--overcommit); several command
        # lines through a --multi-prog file.
        total = sum(count for count, _ in groups)
        if len(groups) == 1:
            return [self.srun, "--overcommit", "-n", str(total)] + groups[0][1]
        path = os.path.join(self.scratch, "multi-prog-%d.conf" % len(os.listdir(self.scratch)))
        first = 0
        with open(path, "w") as f:
            for count, command in groups:
                f.write("%d-%d %s\n" % (first, first + count - 1, " ".join(command)))
                first += count
        return [self.srun, "--overcommit", "-n", str(total), "--multi-prog", path]


def slurm_answers(srun: str) -> bool:
    sinfo = os.path.join(os.path.dirname(srun), "sinfo")
    try:
        return subprocess.run([sinfo, "-h"], capture_output=True, timeout=20).returncode == 0
    except (OSError, subprocess.TimeoutExpired):
        return False


def cpu_list(text: str) -> set:
    cpus = set()
    for part in text.split(","):
        if part == "none":
            continue
        first, _, last = part.partition("-")
        cpus.update(range(int(first), int(last or first) + 1))
    return cpus


def sharing_expected(ranks) -> bool:
    for r in ranks:
        mine = cpu_list(r["cpus_allowed"])
        if r["threads"] > len(mine):
            return True
        if any(o is not r and o["host"] == r["host"] and mine & cpu_list(o["cpus_allowed"]) for o in ranks):
            return True
    return False


def runs_here(program: str) -> bool:
    """Whether this processor has what the program's kernels need, as the
    program itself decides: it refuses with exit 1 and says which it lacks."""
    done = subprocess.run([program, "-s", "1", "-r", "1"], capture_output=True, text=True)
    return not (done.returncode == 1 and "which this build needs" in done.stderr)


def by_label(rows):
    labels = []
    for row in rows:
        if row["label"] not in labels:
            labels.append(row["label"])
    return {label: [r for r in rows if r["label"] == label] for label in labels}


def check_four_ranks_json(c: Checker, run: Run, always_shares: bool):
    if not c.check(run.status == 0, "four ranks in JSON exit 0, not %s" % run.status, run):
        return
    doc = json.loads(run.stdout)
    ranks = doc["ranks"]
    c.check([r["rank"] for r in ranks] == [0, 1, 2, 3], "the four ranks are reported once each, in order", run)
    hosts = sorted({r["host"] for r in ranks})
    for host in hosts:
        local = sorted(r["local_rank"] for r in ranks if r["host"] == host)
        c.check(local == list(range(len(local))), "node-local ranks on %s are 0 to %d: %s" % (host, len(local) - 1,
                                                                                           local), run)
    c.check(doc["cluster"] == {"ranks": 4, "nodes": len(hosts), "outlier_share": 0.9, "skew_warning_share": 0.05},
            "the cluster facts: %s" % doc["cluster"], run)
    warned = any(w.startswith(SHARED_CPUS) for w in doc["warnings"])
    expected = sharing_expected(ranks)
    c.check(warned == expected, "shared CPUs warned of (%s) exactly when the ranks' CPUs %s overlap (%s)" % (
        warned, [r["cpus_allowed"] for r in ranks], expected), run)
    if always_shares:
        c.check(warned, "four ranks bound to the whole package share CPUs, and a warning says so", run)
    flagged = set()
    for label, rows in by_label(doc["results"]).items():
        rank_rows = [r for r in rows if r["scope"] == "rank"]
        node_rows = [r for r in rows if r["scope"] == "node"]
        all_rows = [r for r in rows if r["scope"] == "all"]
        if not c.check([r["rank"] for r in rank_rows] == [0, 1, 2, 3] and len(node_rows) == len(hosts)
                       and len(all_rows) == 1, "%s: a row per rank, per node and one for all" % label, run):
            continue
        agg = all_rows[0]
        c.check(len({r["calls_per_sample"] for r in rows}) == 1, "%s: one agreed count of calls per sample" % label,
                run)
        c.check(agg["n"] == sum(r["n"] for r in rank_rows), "%s: the aggregate's elements are the ranks'" % label,
                run)
        samples = len(agg["sample_seconds"])
        c.check(samples == agg["samples"] and all(len(r["sample_seconds"]) == samples for r in rows),
                "%s: every row has every sample" % label, run)
        for s in range(samples):
            per_rank = [r["sample_seconds"][s] for r in rank_rows]
            c.check(agg["sample_seconds"][s] >= max(per_rank) and agg["sample_seconds"][s] == max(per_rank),
                    "%s sample %d: the aggregate's time %r is the slowest rank's %r" % (
                        label, s, agg["sample_seconds"][s], per_rank), run)
            for node in node_rows:
                mine = [r["sample_seconds"][s] for r in rank_rows if r["host"] == node["host"]]
                c.check(node["sample_seconds"][s] == max(mine), "%s sample %d: node %s's time is its slowest rank's"
                        % (label, s, node["host"]), run)
        for figure in ("gbytes_per_s_best", "gbytes_per_s_median", "gflops_best", "gflops_median"):
            total = sum(r[figure] for r in rank_rows)
            c.check(agg[figure] <= total * (1 + 1e-9), "%s: aggregate %s %.6g at most the ranks' sum %.6g" % (
                label, figure, agg[figure], total), run)
        medians = sorted(r["gbytes_per_s_median"] for r in rank_rows)
        middle = (medians[1] + medians[2]) / 2
        for r in rank_rows:
            expected = r["gbytes_per_s_median"] < 0.9 * middle
            c.check(r["outlier"] == expected, "%s rank %d: outlier %s, median %.6g against %.6g" % (
                label, r["rank"], r["outlier"], r["gbytes_per_s_median"], middle), run)
            if r["outlier"]:
                flagged.add((r["rank"], label))
        c.check(agg["start_skew_max_s"] >= agg["start_skew_median_s"] >= 0, "%s: the start skew is ordered" % label,
                run)
    listed = {(o["rank"], o["label"]) for o in doc["outliers"] if o["scope"] == "rank"}
    c.check(listed == flagged, "the outlier list %s names the rows marked %s" % (sorted(listed), sorted(flagged)),
            run)


def check_four_ranks_table(c: Checker, run: Run, labels: List[str], always_shares: bool):
    if not c.check(run.status == 0, "four ranks in the table exit 0, not %s" % run.status, run):
        return
    lines = run.stdout.splitlines()
    c.check(sum(l.startswith("roofline ") for l in lines) == 1, "one header: rank 0 alone writes", run)
    rank_lines = [l for l in lines if re.match(r"^ +[0-9]+ ", l)]
    c.check([int(l.split()[0]) for l in rank_lines] == [0, 1, 2, 3], "a line per rank: %s" % rank_lines, run)
    for label in labels:
        scopes = [l.split("  ")[0].rstrip(" *") for l in lines if re.search(r" %s +kernel_" % re.escape(label), l)]
        c.check(scopes[:4] == ["rank 0", "rank 1", "rank 2", "rank 3"] and scopes[-1] == "all"
                and all(s.startswith("node ") for s in scopes[4:-1]), "%s: rows %s" % (label, scopes), run)
    if always_shares:
        c.check(sum(l.startswith("warning: " + SHARED_CPUS) for l in lines) == 1, "one warning of shared CPUs", run)
    c.check(sum(l.startswith("outliers (") for l in lines) == 1, "one line of outliers", run)


def check_four_ranks_csv(c: Checker, run: Run, labels: List[str]):
    if not c.check(run.status == 0, "four ranks in CSV exit 0, not %s" % run.status, run):
        return
    rows = list(csv.DictReader(io.StringIO(run.stdout)))
    hosts = {r["host"] for r in rows if r["scope"] == "rank"}
    c.check(len(rows) == len(labels) * (4 + len(hosts) + 1), "a row per kernel and scope: %d rows" % len(rows), run)
    c.check([r["rank"] for r in rows if r["scope"] == "rank" and r["label"] == labels[0]] == ["0", "1", "2", "3"],
            "rank rows in order", run)
    c.check(all(r["rank"] == "" and r["cpus_ran_on"] == "" for r in rows if r["scope"] != "rank"),
            "node and aggregate rows have no rank and no CPUs", run)


def check_singleton(c: Checker, program: str, plain: str):
    run = Run([program] + SIZE + FAST + ["--format=json"])
    if c.check(run.status == 0, "one process without a launcher exits 0, not %s" % run.status, run):
        doc = json.loads(run.stdout)
        c.check([r["rank"] for r in doc["ranks"]] == [0] and doc["cluster"]["ranks"] == 1, "one rank", run)
        c.check(not any(w.startswith(SHARED_CPUS) for w in doc["warnings"]), "one rank shares no CPUs", run)
        for rows in by_label(doc["results"]).values():
            c.check(len({tuple(r["sample_seconds"]) for r in rows}) == 1,
                    "the rank, its node and the aggregate have the same samples", run)
    # A single process fails as the program without MPI does, under its own name.
    for args in (["-s", "100000000000", "-r", "2", "--stats"], ["-s", "5", "-r", "2", "--threads=x"], ["-s", "5"]):
        mine, theirs = Run([program] + args), Run([plain] + args)
        c.check(mine.status == theirs.status == 1 and mine.stdout == "" and
                mine.stderr.replace(program, "PROG") == theirs.stderr.replace(plain, "PROG"),
                "one process fails as %s does: %r against %r" % (os.path.basename(plain), mine.stderr,
                                                                 theirs.stderr), mine)


def check_failure(c: Checker, run: Run, rank: int, words: str):
    if not c.check(run.status == 1, "a failure on rank %d ends the run with status 1, not %s" % (rank, run.status),
                   run):
        return
    c.check(run.stdout == "", "nothing on standard output", run)
    host = socket.gethostname()
    named = [l for l in run.stderr.splitlines() if re.search(r": ranks? .* (failed|ended before)", l)]
    c.check(len(named) == 1 and re.search(r": rank %d on %s failed, so every rank of 4 has ended:$" % (
        rank, re.escape(host)), named[0]) is not None,
            "one message names rank %d on %s: %s" % (rank, host, named), run)
    c.check(words in run.stderr, "the rank's own error %r follows" % words, run)


def processes_marked(marker: str) -> List[int]:
    """The live processes (zombies aside) whose environment holds marker."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open("/proc/%s/stat" % pid) as f:
                if f.read().rsplit(")", 1)[1].split()[0] == "Z":
                    continue
            with open("/proc/%s/environ" % pid, "rb") as f:
                if marker.encode() in f.read().split(b"\0"):
                    found.append(int(pid))
        except (OSError, IndexError):
            continue
    return found


def check_arguments_differ(c: Checker, launcher, program: str):
    """Two ranks given different run counts: every rank ends, with status 1
    and one message naming the option and the ranks, within a minute (it
    waited forever for calls the other rank never made), and no rank is left
    behind."""
    marker = "ROOFLINE_MPI_CASE=%d" % os.getpid()
    args = [program, "-s", "4096", "--format=json"] + FAST
    run = Run(launcher.argv([(1, args + ["-r", "2"]), (1, args + ["-r", "3"])]),
              dict([marker.split("=")]), timeout=60)
    host = re.escape(socket.gethostname())
    if c.check(run.status == 1, "ranks given -r 2 and -r 3 end with status 1, not %s (None: still running "
               "after 60 s)" % run.status, run):
        c.check(run.stdout == "", "nothing on standard output", run)
        named = [l for l in run.stderr.splitlines() if "different arguments" in l]
        c.check(len(named) == 1 and re.fullmatch(
            r"%s: the ranks were given different arguments: -r 2 on rank 0 on %s, -r 3 on rank 1 on %s; "
            r"every rank of 2 has ended " % (re.escape(program), host, host), named[0]) is not None,
            "one message names -r and both ranks: %s" % named, run)
    # A rank outlives its launcher by at most a few seconds.
    for _ in range(50):
        left = processes_marked(marker)
        if not left:
            break
        time.sleep(0.1)
    c.check(not left, "no rank is left behind: %s" % left, run)
    for pid in left:
        os.kill(pid, signal.SIGKILL)


# Runs a rank's command line and keeps its exit status in DIR/status.<rank>;
# Open MPI names the rank in OMPI_COMM_WORLD_RANK.
KEEP_STATUS = '"$@"; s=$?; echo $s > "$KEEP_STATUS_DIR/status.$OMPI_COMM_WORLD_RANK"; exit $s'
# mpirun ends the other ranks as soon as one exits with a status other than
# 0, which could cut a rank off before its status is kept; told not to, it
# waits for every rank.
WAIT_FOR_EVERY_RANK = {"OMPI_MCA_orte_abort_on_non_zero_status": "0"}


def check_rank_statuses(c: Checker, launcher, groups, what: str):
    """Under mpirun: one rank of the groups fails, and every rank ends with
    status 1, the ones that would have finished with status 0 included."""
    folder = tempfile.mkdtemp(dir=launcher.scratch)
    wrapped = [(count, ["env", "KEEP_STATUS_DIR=" + folder, "sh", "-c", KEEP_STATUS, "sh"] + command)
               for count, command in groups]
    run = Run(launcher.argv(wrapped), WAIT_FOR_EVERY_RANK)
    ranks = sum(count for count, _ in groups)
    statuses = {}
    for r in range(ranks):
        try:
            with open(os.path.join(folder, "status.%d" % r)) as f:
                statuses[r] = int(f.read())
        except (OSError, ValueError):
            statuses[r] = None
    # Told to wait, mpirun's own status no longer tells (check_failure
    # checks it); the ranks' do.
    c.check(all(v == 1 for v in statuses.values()),
            "%s: every rank ends with status 1, not %s" % (what, statuses), run)


def main():
    ap = argparse.ArgumentParser()
    launchers = ap.add_mutually_exclusive_group(required=True)
    launchers.add_argument("--mpirun")
    launchers.add_argument("--srun")
    ap.add_argument("--builds", required=True, help="roofline_builds.json")
    ap.add_argument("--bin-dir", required=True)
    a = ap.parse_args()
    with open(a.builds) as f:
        builds = json.load(f)["builds"]
    with_mpi = [b for b in builds if b["mpi_program"]]
    here = {b["name"]: runs_here(os.path.join(a.bin_dir, b["program"])) for b in with_mpi}
    runnable = [b for b in with_mpi if here[b["name"]]]
    lacking = [b for b in with_mpi if not here[b["name"]]]
    if not runnable:
        print("no MPI program runs on this processor")
        return 77
    build = runnable[0]
    program = os.path.join(a.bin_dir, build["mpi_program"])
    plain = os.path.join(a.bin_dir, build["program"])
    if a.srun and not slurm_answers(a.srun):
        print("no Slurm controller answers here: srun is not tested")
        return 77
    launcher = Launcher(mpirun=a.mpirun, srun=a.srun)
    try:
        return run_cases(a, launcher, program, plain, lacking)
    finally:
        shutil.rmtree(launcher.scratch)


def run_cases(a, launcher, program, plain, lacking):
    good = [program] + SIZE + FAST
    c = Checker()

    check_four_ranks_json(c, Run(launcher.argv([(4, good + ["--format=json"])])), launcher.always_shares)
    labels = ["1/16 simple", "1/16 fuseaware", "8 simple", "8 fuseaware", "1/8 vo"]
    check_four_ranks_table(c, Run(launcher.argv([(4, good)])), labels, launcher.always_shares)
    check_four_ranks_csv(c, Run(launcher.argv([(4, good + ["--format=csv"])])), labels)
    if a.mpirun:
        check_singleton(c, program, plain)

    # One rank of four fails; the others are ready to measure.
    check_failure(c, Run(launcher.argv([(3, good), (1, [program, "-s", "100000000000", "-r", "3", "--stats"])])), 3,
                  "One of the mallocs failed")
    check_failure(c, Run(launcher.argv([(1, good), (1, [program, "-s", "2000", "-r", "3", "--threads=0"]),
                                        (2, good)])), 1, "Thread count must be between 1 and 4096")
    if a.mpirun:
        failing = [program, "-s", "100000000000", "-r", "3", "--stats"]
        for finishing in (["-s", "100", "-r", "1"], ["--help"]):
            check_rank_statuses(c, launcher, [(2, [program] + finishing), (1, failing)],
                                "ranks running %s while rank 2 fails" % " ".join(finishing))
    check_arguments_differ(c, launcher, program)
    if lacking:
        other = os.path.join(a.bin_dir, lacking[0]["mpi_program"])
        check_failure(c, Run(launcher.argv([(2, good), (1, [other] + SIZE + FAST), (1, good)])), 2,
                      "This processor lacks")
    else:
        print("every build runs here: no rank can lack a processor feature")

    print("%d passed, %d failed" % (c.passed, c.failures))
    return 1 if c.failures else 0


if __name__ == "__main__":
    sys.exit(main())
