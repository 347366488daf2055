#!/usr/bin/env python3
"""How steadily the host serves each CPU right now: run it before a
measurement that is to be compared with another.

    bench/host_quiet.py [--seconds S] [--cpus all|N,M,...]

    bench/host_quiet.py                  # the first CPU of the affinity mask, 10 s
    bench/host_quiet.py --cpus all --seconds 2

On a virtual machine the guest's load average and its steal time can both
be nil while the host runs another guest's thread on the same core or
caches; every rate that a report measures on that CPU then drops, for
milliseconds to seconds at a time, and two reports disagree however their
rounds are ruled. This script times likwid-bench's update loop from L1
(bench/host_quiet.cpp) in samples of about a millisecond, each with the
core's clock, and prints per CPU the fastest rate (the 99th percentile of
the samples, and the same in bytes per cycle of those samples' clock), the
median sample's share of it, the share of samples and of 100 ms stretches
within 5 % of it, the clock's median and spread (a clock that moves moves
the rate with it), and a verdict. The loop stores one vector a cycle at
most on every core this project has met (Zen 3, Zen 5 and Intel's
AVX-512 cores, at the widest width each has), 16 bytes per lane and cycle
with its loads: the CPU is quiet when at least half the samples lie within
5 % of the fastest and the fastest within 5 % of that bound, steady but
slow when they lie near a fastest rate below it (the host slowed it
throughout, or a core that stores less), and noisy otherwise. It prints figures; it passes or
fails nothing.
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
from pathlib import Path

from compare_with_likwid import cpu_flags

HERE = Path(__file__).resolve().parent
SOURCE = HERE / "host_quiet.cpp"
NEAR = 0.95  # a sample within 5 % of the fastest counts as undisturbed


def quantile(values, q):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(q * len(ordered)))]


def summarise(samples, lanes):
    """samples: (seconds, GB/s, GHz) per sample of one CPU; lanes: doubles per vector."""
    # Each sample's clock comes from a chain of a few tens of microseconds,
    # too short to divide its own sample by: the rates are compared as
    # measured, and the clock is summarised beside them.
    rates = [rate for _, rate, _ in samples]
    fastest = quantile(rates, 0.99)
    near = [rate >= NEAR * fastest for rate in rates]
    stretches = {}
    for t, rate, _ in samples:
        stretches.setdefault(int(t * 10), []).append(rate)
    clocks = [ghz for _, _, ghz in samples]
    # The fastest samples may have met a higher clock than the median one:
    # their rate goes over their own clocks' median.
    fastest_per_cycle = fastest / statistics.median(ghz for _, rate, ghz in samples if rate >= NEAR * fastest)
    steady = sum(near) >= len(near) / 2
    return {
        "fastest_bytes_per_cycle": fastest_per_cycle,
        "share_of_bound": fastest_per_cycle / (16 * lanes),
        "fastest_gbytes_per_s": fastest,
        "median_share": statistics.median(rates) / fastest,
        "near_share": sum(near) / len(near),
        "stretches_near_share": sum(max(v) >= NEAR * fastest for v in stretches.values()) / len(stretches),
        "clock_ghz": statistics.median(clocks),
        "clock_range": (quantile(clocks, 0.1), quantile(clocks, 0.9)),
        "verdict": ("quiet" if steady and fastest_per_cycle >= NEAR * 16 * lanes
                    else "steady but slow" if steady else "noisy"),
    }


def build(scratch):
    """Compile the probe into the folder scratch; returns it and its vector width in doubles."""
    flags = cpu_flags()
    lanes = 8 if "avx512f" in flags else 4 if "avx" in flags else 2
    program = Path(scratch) / "host_quiet"
    subprocess.run([shutil.which("g++") or "c++", "-O2", str(SOURCE), "-o", str(program)], check=True)
    return program, lanes


def probe(probe_program, cpu, seconds):
    """Run the probe built by build() on one CPU; returns summarise()'s figures."""
    program, lanes = probe_program
    out = subprocess.run(["taskset", "-c", str(cpu), str(program), str(seconds), str(lanes)],
                         check=True, capture_output=True, text=True).stdout
    return summarise([tuple(map(float, line.split())) for line in out.splitlines()], lanes)


def describe(cpu, s):
    return (f"CPU {cpu}: fastest {s['fastest_bytes_per_cycle']:.1f} B/cycle ({s['fastest_gbytes_per_s']:.0f} GB/s, "
            f"{s['share_of_bound']:.2f} of a vector stored a cycle); "
            f"median sample {s['median_share']:.2f} of it; within 5 %: {100 * s['near_share']:.0f} % of samples, "
            f"{100 * s['stretches_near_share']:.0f} % of 100 ms stretches; clock {s['clock_ghz']:.2f} GHz "
            f"({s['clock_range'][0]:.2f}-{s['clock_range'][1]:.2f}); {s['verdict']}")


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--seconds", type=float, default=10.0, help="per CPU")
    parser.add_argument("--cpus", default=None, help="'all' or a comma-separated list (default: the first of the mask)")
    options = parser.parse_args()
    mask = sorted(os.sched_getaffinity(0))
    if options.cpus is None:
        cpus = mask[:1]
    elif options.cpus == "all":
        cpus = mask
    else:
        cpus = [int(c) for c in options.cpus.split(",")]
        outside = sorted(set(cpus) - set(mask))
        if outside:
            sys.exit(f"--cpus: {','.join(map(str, outside))} outside this process's affinity mask")
    if options.seconds <= 0:
        sys.exit("--seconds must be positive")
    with tempfile.TemporaryDirectory() as scratch:
        program = build(scratch)
        print(f"update loop of {64 * program[1]} bits over 16 kB, samples of 1 ms, {options.seconds:g} s per CPU, "
              f"load average {os.getloadavg()[0]:.1f}", flush=True)
        quiet = 0
        for cpu in cpus:
            s = probe(program, cpu, options.seconds)
            quiet += s["verdict"] == "quiet"
            print(describe(cpu, s), flush=True)
    print(f"{quiet} of {len(cpus)} CPUs quiet")
    return 0


if __name__ == "__main__":
    sys.exit(main())
