#!/usr/bin/env python3
"""How far one point's figure moves between program runs, against how far
it moves between the samples of one run.

    bench/run_to_run.py [--bin-dir build/release] [--builds avx,avx512_fma]
                        [--runs 8] [--samples 3] [--min-time 0.001]
                        [--sizes 16000,262144,8000000,400000000]

The report measures each point (a build at one array size) once per round,
each round a new program run pinned to one CPU, and calls a point settled
when its rounds' figures (each run's best sample) agree within 5 %. This
script asks where the disagreement comes from. For every point it makes
--runs program runs, interleaved over the points (each round visits every
point once, in turn, so that a slow spell touches all points alike), with
the report's own sampling (3 samples of at least 1 ms), pinned to the first
CPU of this script's affinity mask, and prints per kernel:

  within   the median over runs of one run's sample range,
           (slowest - fastest sample) / median sample
  across   the range of the runs' best samples over their median
  agree    the share of pairs of runs whose best samples lie within 5 %

A point whose `across` is far above its `within` varies from one process
to the next (where its pages landed, which cache sets they share, what the
host ran meanwhile), which more samples inside a run cannot cure; only more
runs can. It prints figures; it passes or fails nothing.
"""

import argparse
import itertools
import json
import os
import statistics
import subprocess
import sys

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
AGREE = 0.05
KERNELS = ("1/16 simple", "1/16 fuseaware", "8 simple", "8 fuseaware")


def run_once(program, cpu, n, samples, min_time):
    env = dict(os.environ, OMP_PLACES="{%d}" % cpu, OMP_PROC_BIND="true")
    out = subprocess.run(["taskset", "-c", str(cpu), program, "-s", str(n), "-r", str(samples),
                          "--format=json", "--min-time=%g" % min_time],
                         env=env, check=True, capture_output=True, text=True).stdout
    return {r["label"]: r for r in json.loads(out)["results"]}


def spread(values):
    return (max(values) - min(values)) / statistics.median(values)


def agreeing_pairs(values):
    pairs = list(itertools.combinations(values, 2))
    return sum(max(a, b) <= min(a, b) * (1 + AGREE) for a, b in pairs) / len(pairs)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--bin-dir", default=os.path.join(REPO, "build", "release"))
    ap.add_argument("--builds", default="avx,avx512_fma")
    ap.add_argument("--runs", type=int, default=8)
    ap.add_argument("--samples", type=int, default=3)
    ap.add_argument("--min-time", type=float, default=0.001)
    ap.add_argument("--sizes", default="16000,262144,8000000,400000000",
                    help="bytes per array, comma-separated")
    args = ap.parse_args()
    cpu = sorted(os.sched_getaffinity(0))[0]
    points = [(b, int(s) // 8) for b in args.builds.split(",") for s in args.sizes.split(",")]
    got = {p: [] for p in points}
    for _ in range(args.runs):
        for build, n in points:
            got[(build, n)].append(run_once(os.path.join(args.bin_dir, "roofline_" + build), cpu, n,
                                            args.samples, args.min_time))
    print("CPU %d; %d runs per point, interleaved; %d samples of at least %g s per run; load average %.1f"
          % (cpu, args.runs, args.samples, args.min_time, os.getloadavg()[0]))
    print("%-11s %12s %-15s %9s %8s %8s %7s" % ("build", "bytes/array", "kernel", "GFLOP/s", "within",
                                                "across", "agree"))
    for (build, n), runs in got.items():
        for label in KERNELS:
            best = [r[label]["gflops_best"] for r in runs]
            within = statistics.median((r[label]["seconds_max"] - r[label]["seconds_min"])
                                       / r[label]["seconds_median"] for r in runs)
            print("%-11s %12d %-15s %9.2f %7.1f%% %7.1f%% %6.0f%%" % (
                build, 8 * n, label, statistics.median(best), 100 * within, 100 * spread(best),
                100 * agreeing_pairs(best)))


if __name__ == "__main__":
    sys.exit(main())
