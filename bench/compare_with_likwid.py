#!/usr/bin/env python3
"""Our kernels against the machine's reference figures, side by side in one run.

This measures roofline's statistics-mode figures for every optimised build
this processor can run (from the build list, roofline_builds.json) and the
same machine's reference figures from likwid-bench (update, load and peakflops
tests at every vector width the processor has), and prints each of our rates
as a ratio to its reference and to the core's theoretical peak, with the
goals each must reach. It prints figures; it never passes or fails on time.

Where it runs: on the CPUs of its own affinity mask, so that `taskset`
chooses. Both likwid-bench and ours run under the same `taskset`, on the
same CPUs, and the output names them (likwid's from its own report of where
each thread ran).

Two scopes:
  --cores 1 (default)  one pinned core (the first CPU of the mask), working sets in L1, L2, L3 and
                       DRAM, the compute kernels in L1, and the sweep (2 to 256
                       FLOPs per element) in L1 and DRAM: its best kernel
                       against the build's compute peak, and every point
                       against min(peak, DRAM bandwidth x intensity);
                       --sweep-only runs just the sweep;
  --cores N | all      N cores at once (the first N CPUs of the mask; all: every
                       CPU of it), one thread per core (OMP_PROC_BIND=close,
                       OMP_PLACES=cores; likwid-bench -W N:<size>:N places its
                       threads the same way on the CPUs of the mask), 16 kB per
                       thread for L1 (the widest build) and 1 GB per array for
                       DRAM (the widest build and avx).

Assumptions for the theoretical peaks, stated in the output too: two vector
multiply (or FMA) pipes and two add pipes per core (AMD Zen), at the core's
clock. The clocks that likwid's peakflops_avx_fma implies (16 FLOPs per
cycle with 256-bit FMAs) and, with AVX-512, peakflops_avx512_fma (32 FLOPs
per cycle with two 512-bit FMA units, checked against the 256-bit clock: a
core with one 512-bit unit would show half of it) are printed; in each round
the core's clock for one of our runs is the highest of those and the clock
the run measured itself, since each can fall short of the clock. A build of
W lanes then peaks at 2 W FLOPs per cycle for multiplications alone ("8
simple") and at 4 W for multiply-then-add, fused or not ("8 fuseaware"), in
the sweep too. Each "1/16 simple" is set
against likwid's update test of the same width (update, update_sse,
update_avx, update_avx512).

    bench/compare_with_likwid.py [--bin-dir build/release] [--rounds N] [--samples N] [--cores 1|N|all]
                                 [--sweep-only]

Rounds and samples a run default to ROUNDS and SAMPLES on one core, to
fewer on a team: a team's samples last 0.5 s from L1, and a sample in which
a thread was held up is taken again, up to as many retakes as samples, so
that on a busy host a run lasts up to twice its samples and grows with
their count. The goals ask for the median of at least five paired rounds;
the median over the rounds, not many samples in one run, is what a host's
slow spells cannot move.
"""
import argparse
import collections
import json
import math
import os
import random
import re
import shutil
import statistics
import subprocess
import sys
import time

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
median = statistics.median

# Rounds and samples a run by default: (one core, a team).
ROUNDS = (7, 5)
SAMPLES = (5, 3)

# Working sets per level: the bytes of the one array that update reads and
# writes, which is also the array that "1/16 simple" and the "8" kernels use.
LEVELS = [("L1", "16kB", 16 * 1000), ("L2", "256kB", 256 * 1000), ("L3", "8MB", 8 * 1000 * 1000),
          ("DRAM", "1GB", 1000 * 1000 * 1000)]
COMPUTE_BYTES = 16 * 1000  # the L1-resident working set of likwid's peakflops tests (16kB)
ALL_CORE_LEVELS = [("L1", 16 * 1000, "per thread"), ("DRAM", 1000 * 1000 * 1000, "in all")]
# The sweep's DRAM working set: eight times a 32 MB L3, and small enough that
# 256 FLOPs per element of the scalar build take well under a second per call.
SWEEP_DRAM = ("256MB", 256 * 1000 * 1000)
# The sweep's L1 working set: the multiple of every build's sweep pass (the
# build's kernel table, roofline_kernels.json, counts each build's elements
# per pass) nearest to likwid's 16 kB, so that every build's main loop takes
# all of it. The few elements a size leaves to the narrower loops run with
# fewer chains in flight, each a whole chain's latency, which is the loop's
# and not the core's limit (docs/performance.md, "The sweep, one core").
SWEEP_L1_TARGET = 16 * 1024


def sweep_l1_bytes(bin_dir):
    """The bytes of the sweep's L1 array: whole passes of every build."""
    with open(os.path.join(bin_dir, "roofline_kernels.json"), encoding="utf-8") as f:
        kernels = json.load(f)["kernels"]
    passes = [n for k in kernels if k["set"] == "sweep" for n in k["elements_per_pass"].values() if n]
    step = math.lcm(*passes) if passes else 1
    return max(1, round(SWEEP_L1_TARGET / 8 / step)) * step * 8

# What a likwid test needs, as /proc/cpuinfo names it.
LIKWID_NEEDS = {"update_avx": "avx", "load_avx": "avx", "peakflops_avx": "avx", "peakflops_avx_fma": "fma",
                "peakflops_sse": "sse2", "update_avx512": "avx512f", "peakflops_avx512_fma": "avx512f"}

# The seed of the rounds' shuffled orders.
ORDER_SEED = 2026

# Our builds that are measured: the optimised ones (noopt shows what not
# optimising costs, and has no reference).
SKIPPED_BUILDS = {"noopt"}

# FLOPs per cycle of one core at its FMA peak: two pipes x lanes x 2.
FMA_PEAK_FLOPS_PER_CYCLE = {"peakflops_avx_fma": 2 * 4 * 2, "peakflops_avx512_fma": 2 * 8 * 2}


def run(cmd, env=None):
    return subprocess.run(cmd, check=True, capture_output=True, text=True, env=env).stdout


def cpu_flags():
    with open("/proc/cpuinfo", encoding="utf-8", errors="replace") as f:
        for line in f:
            if line.startswith("flags"):
                return set(line.split(":", 1)[1].split())
    return set()


def ensure_likwid():
    if shutil.which("likwid-bench"):
        return
    print("likwid-bench is missing; installing Debian's likwid package", file=sys.stderr)
    subprocess.run(["apt-get", "install", "-y", "likwid"], check=False, stdout=subprocess.DEVNULL)
    if not shutil.which("likwid-bench"):
        subprocess.run(["apt-get", "update"], check=False, stdout=subprocess.DEVNULL)
        subprocess.run(["apt-get", "install", "-y", "likwid"], check=True, stdout=subprocess.DEVNULL)


def refusal(program):
    """The program's own refusal when this processor lacks what its kernels
    need ("This processor lacks AVX-512F, which this build needs"), else None."""
    done = subprocess.run([program, "-s", "1", "-r", "1"], capture_output=True, text=True)
    if done.returncode == 1 and "which this build needs" in done.stderr:
        return done.stderr.strip().split(": ", 1)[-1].strip()
    return None


def runnable_builds(bin_dir):
    """The optimised builds of the build list that this processor can run, as
    the programs themselves decide, and a note for each one it cannot."""
    listing = os.path.join(bin_dir, "roofline_builds.json")
    if not os.path.exists(listing):
        subprocess.run(["cmake", "--workflow", "--preset", "release"], cwd=REPO, check=True,
                       stdout=subprocess.DEVNULL)
    with open(listing, encoding="utf-8") as f:
        builds = json.load(f)["builds"]
    usable, notes = [], []
    for b in builds:
        if b["name"] in SKIPPED_BUILDS:
            continue
        why = refusal(os.path.join(bin_dir, b["program"]))
        if why:
            notes.append("%s skipped: %s" % (b["name"], why))
        else:
            usable.append(b)
    return usable, notes


class Bench:
    def __init__(self, bin_dir, samples, cpus):
        self.bin_dir = bin_dir
        self.samples = samples
        self.cpus = cpus
        self.cores = len(cpus)
        self.cpu_list = ",".join(map(str, cpus))
        self.sweep_l1 = sweep_l1_bytes(bin_dir)
        # Where likwid-bench reported that its threads ran, over all its runs.
        self.likwid_cpus = set()

    def likwid(self, test, size):
        """GB/s and GFLOP/s of one likwid-bench run, and the CPUs its threads
        ran on. likwid-bench builds its thread domains from the CPUs of its
        affinity mask, so under `taskset -c <ours>` its domain S0 (one core)
        or N (a team) is those CPUs, and it pins one thread to each itself;
        on N cores, -W gives each thread size/N of its own, first touched by
        that thread."""
        if self.cores == 1:
            args = ["-w", "S0:%s:1" % size]
        else:
            args = ["-W", "N:%s:%d" % (size, self.cores)]
        out = run(["taskset", "-c", self.cpu_list, "likwid-bench", "-t", test] + args)
        mbytes = float(re.search(r"^MByte/s:\s+([\d.]+)", out, re.M).group(1))
        mflops = float(re.search(r"^MFlops/s:\s+([\d.]+)", out, re.M).group(1))
        ran_on = sorted({int(c) for c in re.findall(r"running on hwthread (\d+)", out)})
        self.likwid_cpus.update(ran_on)
        return {"GB/s": mbytes / 1e3, "GFLOP/s": mflops / 1e3}

    def ours(self, build, nbytes, extra=()):
        """roofline's JSON document for one build and array size (all of the
        team's arrays together), with `extra` options."""
        n = max(1, nbytes // 8)
        program = os.path.join(self.bin_dir, "roofline_" + build)
        cmd, env = ["taskset", "-c", self.cpu_list, program], None
        if self.cores > 1:
            cmd.append("--threads=%d" % self.cores)
            env = dict(os.environ, OMP_PROC_BIND="close", OMP_PLACES="cores")
        # A team's sample ends with its last thread, so a thread that loses
        # its core for a millisecond stretches the whole sample; over longer
        # samples such stalls average out on every thread alike, as they do
        # over likwid-bench's runs of a second or more.
        min_time = 0.05 if self.cores == 1 else 0.5
        if any(e.startswith("--min-time") for e in extra):
            min_time = None
        cmd += ["-s", str(n), "-r", str(self.samples), "--format=json", *extra]
        if min_time:
            cmd.append("--min-time=%g" % min_time)
        return json.loads(run(cmd, env=env))


def side_by_side(rounds, measures):
    """`rounds` rounds, each round taking every measure once, in turn.

    A measure returns a dict of figures; the result maps (measure, figure) to
    its list of values, one per round. A shared machine's speed drifts from one
    process to the next (from L2, 160 to 181 GB/s for the same loop), so the
    reference runs and ours alternate, and a ratio is taken within each round:
    a slow spell slows both sides of it, not one. Each round runs its
    measures in an order of its own, shuffled (with a fixed seed, so that a
    run can be repeated): from DRAM, the host's service to a guest moves by a
    third within seconds and the process that ran first of two got the more,
    so a measure that always ran in one place, or always right after another,
    would carry that place's share in every one of its ratios."""
    figures = collections.defaultdict(list)
    order = random.Random(ORDER_SEED)
    for _ in range(rounds):
        names = list(measures)
        order.shuffle(names)
        for name in names:
            measure = measures[name]
            started = time.monotonic()
            for key, value in measure().items():
                figures[(name, key)].append(value)
            figures[(name, "seconds")].append(time.monotonic() - started)
    return figures


def rounds_text(values):
    return " ".join("%.0f" % v for v in values)


def time_taken(got, measures):
    """Where a side-by-side comparison's time went: each measure's seconds over all rounds."""
    return ", ".join("%s %.0f s" % (name, sum(got[(name, "seconds")])) for name in measures)


def ratio(x, y):
    return x / y if y else float("nan")


def paired_ratio(ours_by_round, reference_by_round):
    """The median over rounds of our figure over the reference's in the same round."""
    return median(ratio(x, y) for x, y in zip(ours_by_round, reference_by_round))


def positive(text):
    value = int(text)
    if value < 1:
        raise argparse.ArgumentTypeError("must be 1 or more")
    return value


def our_measure(bench, build, nbytes, wanted, extra=()):
    """A measure of one of our runs: for each kernel label in `wanted`, the
    figure it names; and the huge-page share, the clock the team ran at and
    how many samples were taken again because a thread was held up."""
    def measure():
        doc = bench.ours(build, nbytes, extra)
        figures = {r["label"]: r[wanted[r["label"]]] for r in doc["results"] if r["label"] in wanted}
        figures["pages"] = doc["run"].get("huge_page_share")
        figures["clock"] = doc["run"].get("clock_ghz_loaded") or doc["machine"].get("clock_ghz")
        figures["held up"] = sum(r.get("held_up_retaken", 0) for r in doc["results"])
        return figures
    return measure


class Goals:
    """The goals met and missed, printed at the end."""

    def __init__(self):
        self.missed, self.met = [], []

    def check(self, what, value, target):
        if target is None:
            return ""
        (self.met if value >= target else self.missed).append("%s: %.3f, goal %.2f" % (what, value, target))
        return " (goal %.2f%s)" % (target, "" if value >= target else ", MISSED")

    def check_within(self, what, value, tolerance):
        """value is a ratio that must lie within tolerance of 1."""
        ok = abs(value - 1) <= tolerance
        (self.met if ok else self.missed).append("%s: %.3f, goal 1 +- %.2f" % (what, value, tolerance))
        return "" if ok else " MISSED"

    def print(self):
        print()
        for line in self.met:
            print("met:    " + line)
        for line in self.missed:
            print("missed: " + line)
        if not self.missed:
            print("every goal met in this run")


def widest(builds):
    """The widest fused build, or the widest build where none fuses."""
    return max(builds, key=lambda b: (b["fma_contraction"], b["vector_width"]))["name"]


def update_test(flags):
    return "update_avx512" if "avx512f" in flags else "update_avx"


def fma_test(flags):
    return "peakflops_avx512_fma" if "avx512f" in flags else "peakflops_avx_fma"


def core_clocks(likwid_clocks, ours):
    """The core's clock in each round for one of our runs: the highest of the
    clocks likwid's FMA peaks imply (each a list by round) and the one our run
    measured under its own load (a chain of dependent integer additions, one
    a cycle). A kernel falls short of its peak (its chains' latency, a slow
    spell of the host) and a vCPU the host stops reads a slow chain, so each
    is at most the clock the kernels ran at, but for the clock moving between
    one process and the next; the highest is the closest. None where no
    clock is known."""
    return [max((c for c in cs if c), default=None) for cs in zip(*likwid_clocks, ours)]


def print_core_clocks(by_build):
    known = [median(c) for c in by_build.values() if None not in c]
    if known:
        print("the core's clock, the highest of likwid's and our run's own in each round: %.2f to %.2f GHz "
              "(median of the rounds, by build)" % (min(known), max(known)))
    else:
        print("the core's clock: unknown (no likwid FMA peak and no clock from our runs); no peaks")


def single_core(bench, builds, flags, rounds, goals):
    names = [b["name"] for b in builds]
    tests = [t for t in ("peakflops_avx_fma", "peakflops_avx", "peakflops_sse", "peakflops_avx512_fma")
             if LIKWID_NEEDS[t] in flags]
    measures = {t: (lambda t=t: bench.likwid(t, "16kB")) for t in tests}
    for name in names:
        measures[name] = our_measure(bench, name, COMPUTE_BYTES,
                                     {"8 simple": "gflops_median", "8 fuseaware": "gflops_median"})
    got = side_by_side(rounds, measures)

    clocks = {t: [f / FMA_PEAK_FLOPS_PER_CYCLE[t] for f in got[(t, "GFLOP/s")]]
              for t in FMA_PEAK_FLOPS_PER_CYCLE if t in tests}
    clock = clocks["peakflops_avx_fma"] if "peakflops_avx_fma" in clocks else None
    print("Compute, one core (CPU %s), the \"8\" kernels on an L1-resident array of %d bytes"
          % (bench.cpu_list, COMPUTE_BYTES))
    if clock:
        print("clock from likwid peakflops_avx_fma at 16 FLOPs per cycle: %.2f GHz (median of the rounds)"
              % median(clock))
    if "peakflops_avx512_fma" in clocks:
        c512 = median(clocks["peakflops_avx512_fma"])
        units = 2 if c512 > 0.75 * median(clock) else 1
        print("clock from likwid peakflops_avx512_fma at 32 FLOPs per cycle: %.2f GHz: %s" % (
            c512, "two 512-bit FMA units (the 512-bit clock is near the 256-bit one)" if units == 2 else
            "one 512-bit FMA unit (the 512-bit clock would be half the 256-bit one), doubled here"))
        if units == 1:
            clocks["peakflops_avx512_fma"] = [2 * c for c in clocks["peakflops_avx512_fma"]]
    ours_clock = {name: core_clocks(clocks.values(), got[(name, "clock")]) for name in names}
    print_core_clocks(ours_clock)

    def peak(per_cycle, name):
        return [per_cycle * c if c else float("nan") for c in ours_clock[name]]

    lines = []
    for b in builds:
        name, w = b["name"], b["vector_width"]
        likwid_fused = "peakflops_avx512_fma" if w == 8 else "peakflops_avx_fma"
        # The goals of every build: 0.95 x the pipes' peak, for the
        # multiplications alone and for multiply-then-add (fused or not).
        refs_simple = [("%d-lane multiply peak (2 pipes)" % w, peak(2 * w, name), 0.95)]
        refs_fuse = [("%d-lane %s peak (%s)" % (w, "FMA" if b["fma_contraction"] else "mul+add",
                                               "2 FMA pipes" if b["fma_contraction"] else "2 mul + 2 add pipes"),
                      peak(4 * w, name), 0.95)]
        likwid_same = {8: likwid_fused, 4: likwid_fused if b["fma_contraction"] else "peakflops_avx",
                       2: "peakflops_sse"}.get(w)
        if likwid_same in tests:
            refs_fuse.append(("likwid " + likwid_same, got[(likwid_same, "GFLOP/s")], None))
        lines += [(name, "8 simple", refs_simple), (name, "8 fuseaware", refs_fuse)]
    print("%-10s %-12s %10s  %s" % ("build", "kernel", "GFLOP/s", "ratios (median of the rounds' ratios)"))
    best_ours = []
    for name, label, refs in lines:
        rates = got[(name, label)]
        best_ours.append(median(rates))
        parts = []
        for what, ref, target in refs:
            q = paired_ratio(rates, ref)
            parts.append("%.3f x %s %.1f%s" % (q, what, median(ref),
                                               goals.check("%s %s / %s" % (name, label, what), q, target)))
        print("%-10s %-12s %10.2f  %s" % (name, label, median(rates), "; ".join(parts)))
    best_likwid = max(median(got[(t, "GFLOP/s")]) for t in FMA_PEAK_FLOPS_PER_CYCLE if t in tests)
    q = max(best_ours) / best_likwid
    print("the roof: our best compute kernel %.1f GFLOP/s = %.3f x likwid's best peakflops_*_fma %.1f%s" % (
        max(best_ours), q, best_likwid, goals.check("our best compute kernel / likwid's best FMA peak", q, 0.85)))


# likwid's update test of each vector width, as /proc/cpuinfo names what it needs.
UPDATE_OF_WIDTH = {1: "update", 2: "update_sse", 4: "update_avx", 8: "update_avx512"}
LIKWID_NEEDS.update({"update": "sse2", "update_sse": "sse2"})


def single_core_bandwidth(bench, builds, flags, rounds, goals):
    names = [b["name"] for b in builds]
    updates = [t for t in dict.fromkeys(UPDATE_OF_WIDTH[b["vector_width"]] for b in builds)
               if LIKWID_NEEDS[t] in flags]
    print("\nBandwidth, one core (CPU %s): \"1/16 simple\" (one array read and written) against likwid's update "
          "of the same width (%s); load_avx for scale" % (bench.cpu_list, ", ".join(updates)))
    print("%-5s %10s %s | %9s | %s" % ("level", "bytes", " ".join("%13s" % ("%s GB/s" % t) for t in updates),
                                       "load GB/s", " | ".join("%10s %6s" % (n, "ratio") for n in names)))
    for level, size, nbytes in LEVELS:
        measures = {t: (lambda t=t: bench.likwid(t, size)) for t in updates + ["load_avx"]}
        if level == "L1":
            measures["peakflops_avx_fma"] = lambda: bench.likwid("peakflops_avx_fma", "16kB")
        for name in names:
            measures[name] = our_measure(bench, name, nbytes, {"1/16 simple": "gbytes_per_s_median"})
        got = side_by_side(rounds, measures)
        cells = []
        for b in builds:
            name = b["name"]
            reference = UPDATE_OF_WIDTH[b["vector_width"]]
            if reference not in updates:
                cells.append("%10.1f %6s" % (median(got[(name, "1/16 simple")]), "-"))
                continue
            target = 0.95 if level in ("L1", "L2") else 1.0
            q = paired_ratio(got[(name, "1/16 simple")], got[(reference, "GB/s")])
            goals.check("%s 1/16 simple at %s / %s" % (name, level, reference), q, target)
            cells.append("%10.1f %6.3f" % (median(got[(name, "1/16 simple")]), q))
        print("%-5s %10d %s | %9.1f | %s" % (level, nbytes, " ".join("%13.1f" % median(got[(t, "GB/s")])
                                                                     for t in updates),
                                             median(got[("load_avx", "GB/s")]), " | ".join(cells)))
        if level == "L1":
            # From L1 a read-and-write stream is bound by the store port: one
            # 32-byte store per cycle (Zen 3), with its 32-byte load beside it.
            limits = [64 * f / FMA_PEAK_FLOPS_PER_CYCLE["peakflops_avx_fma"]
                      for f in got[("peakflops_avx_fma", "GFLOP/s")]]
            print("      L1 limit for 32-byte accesses, one load and one store per cycle (Zen 3; Zen 5 "
                  "takes two stores): %.1f GB/s at the clock of peakflops_avx_fma" % median(limits))
        pages = [p for name in names for p in got[(name, "pages")]]
        held = sum(h for name in names for h in got[(name, "held up")])
        print("      our arrays in 2 MiB pages: at least %s; held-up samples taken again: %d" % (
            "unknown" if None in pages else "%.1f %%" % (100 * min(pages)), held))
    print("      (the goals: every build at least 0.95 x likwid's update of its width in L1 and L2, 1.0 x "
          "from L3 and DRAM; likwid ran on CPU %s)" % ",".join(map(str, sorted(bench.likwid_cpus))))


def all_cores(bench, builds, flags, rounds, goals):
    wide = widest(builds)
    names = sorted({wide, "avx"} & {b["name"] for b in builds})
    update, fma = update_test(flags), fma_test(flags)
    updates = list(dict.fromkeys(["update_avx", update]))
    print("All cores: %d threads on CPUs %s, one per core (OMP_PROC_BIND=close, OMP_PLACES=cores; likwid-bench "
          "-W N:size:%d under the same taskset)" % (bench.cores, bench.cpu_list, bench.cores))
    for level, nbytes, scope in ALL_CORE_LEVELS:
        # Every run of ours times all the kernels, each in a calibration and
        # its samples of 0.5 s from L1, and more where samples are taken
        # again. The L1 goals are the widest build's, so L1 runs it alone,
        # and the whole comparison stays within ten minutes.
        level_names = [wide] if level == "L1" else names
        total = nbytes * bench.cores if scope == "per thread" else nbytes
        size = "%dkB" % (total // 1000)
        # L1 sets the widest build against likwid's update of its own width
        # alone; the other width's update would only cost the time of a run.
        tests = [update, fma] if level == "L1" else updates
        measures = {t: (lambda t=t: bench.likwid(t, size)) for t in tests}
        # From DRAM a call takes milliseconds, and a sample of 0.1 s holds
        # tens of them: the team's start and closing barrier, microseconds,
        # are far below the timer's 0.1 %, and shorter samples keep the
        # phase within minutes.
        extra = ["--min-time=0.1"] if level == "DRAM" else []
        for name in level_names:
            measures[name] = our_measure(bench, name, total,
                                         {"1/16 simple": "gbytes_per_s_median", "8 fuseaware": "gflops_median"},
                                         extra)
        got = side_by_side(rounds, measures)
        print("\n%s: %d bytes per array %s (%d bytes per thread)" % (level, nbytes, scope, total // bench.cores))
        print("  time taken: " + time_taken(got, measures))
        for t in tests:
            key = "GFLOP/s" if "peakflops" in t else "GB/s"
            print("  likwid %-22s %10.1f %s (rounds: %s)" % (t, median(got[(t, key)]), key, rounds_text(got[(t, key)])))
        # L1: against the update of the widest build's width. DRAM: against
        # whichever of likwid's update tests ran faster over the rounds
        # (their medians), whatever the width, since from memory the width
        # should not matter. Not the higher of the two in each round: of two
        # noisy figures of one bandwidth the higher overstates it, by about
        # half the spread of one.
        if level == "L1":
            reference = update
        else:
            reference = max(updates, key=lambda t: median(got[(t, "GB/s")]))
        reference_rates = got[(reference, "GB/s")]
        if level != "L1" and len(updates) > 1:
            reference += " (the faster of %s)" % " and ".join(updates)
        for name in level_names:
            rates = got[(name, "1/16 simple")]
            target = 0.95 if name == wide or level == "DRAM" else None
            q = paired_ratio(rates, reference_rates)
            print("  %-10s \"1/16 simple\" %10.1f GB/s = %.3f x %s%s; team clock %.2f GHz; held-up samples "
                  "taken again: %d (rounds: %s)" % (name, median(rates), q, reference,
                                                    goals.check("%s 1/16 simple, all cores, %s / %s"
                                                                % (name, level, reference), q, target),
                                                    median(got[(name, "clock")]), sum(got[(name, "held up")]),
                                                    rounds_text(rates)))
            if level == "L1":
                flops = got[(name, "8 fuseaware")]
                target = 0.90 if name == wide else None
                q = paired_ratio(flops, got[(fma, "GFLOP/s")])
                print("  %-10s \"8 fuseaware\" %10.1f GFLOP/s = %.3f x %s%s (rounds: %s)" % (
                    name, median(flops), q, fma,
                    goals.check("%s 8 fuseaware, all cores, L1 / %s" % (name, fma), q, target), rounds_text(flops)))
    print("  likwid's threads ran on CPUs %s" % ",".join(map(str, sorted(bench.likwid_cpus))))


def sweep_labels(doc):
    """The sweep's results of one of our documents: {label: FLOPs per byte}."""
    return {r["label"]: r["intensity"] for r in doc["results"] if r["bound"] == "either"}


def single_core_sweep(bench, builds, flags, rounds, goals):
    """The sweep from L1: its best kernel against the build's compute peak;
    from DRAM: every kernel against min(peak, DRAM bandwidth x intensity).
    The goal takes the DRAM ceiling as the report finds it: the best GB/s of
    the memory-bound kernels, here of the same run; beside it, the model with
    the bandwidth of likwid's update test on an array of the same size in the
    same round."""
    first = bench.ours(builds[0]["name"], bench.sweep_l1, ["--sweep"])
    intensity = sweep_labels(first)
    memory_bound = [r["label"] for r in first["results"] if r["bound"] == "memory"]
    wanted = {label: "gflops_median" for label in intensity}
    tests = [t for t in ("peakflops_avx_fma", "peakflops_avx", "peakflops_avx512_fma")
             if LIKWID_NEEDS[t] in flags]
    measures = {t: (lambda t=t: bench.likwid(t, "16kB")) for t in tests}
    for b in builds:
        measures[b["name"]] = our_measure(bench, b["name"], bench.sweep_l1, wanted, ["--sweep"])
    l1 = side_by_side(rounds, measures)
    # The roofs at the core's clock, as in the compute comparison.
    likwid_clocks = [[f / FMA_PEAK_FLOPS_PER_CYCLE[t] for f in l1[(t, "GFLOP/s")]]
                     for t in FMA_PEAK_FLOPS_PER_CYCLE if t in tests]
    clocks = {b["name"]: core_clocks(likwid_clocks, l1[(b["name"], "clock")]) for b in builds}

    def roof(b):
        """The build's compute peak, per round: the pipes' (two multiply and
        two add pipes, or two FMA pipes) at the core's clock. likwid's own
        peaks fall short of the pipes' on some cores (peakflops_avx_fma is
        bound by its chains' latency on Zen 5), so they are no roof here."""
        w, fused = b["vector_width"], b["fma_contraction"]
        per_cycle = 2 * w * 2
        return ("%d-lane %s peak (2 pipes)" % (w, "FMA" if fused else "mul+add"),
                [per_cycle * c if c else float("nan") for c in clocks[b["name"]]])

    print("\nThe sweep, one core (CPU %s): GFLOP/s of 2 to 256 FLOPs per element (8 B read, 8 B written)" % bench.cpu_list)
    print("L1, an array of %d bytes (likwid's peakflops: 16 kB):" % bench.sweep_l1)
    print_core_clocks(clocks)
    print("%-10s %s" % ("build", " ".join("%9s" % label.split()[0] for label in intensity)))
    roofs = {}
    for b in builds:
        name = b["name"]
        print("%-10s %s" % (name, " ".join("%9.2f" % median(l1[(name, label)]) for label in intensity)))
    for b in builds:
        name = b["name"]
        what, peak = roof(b)
        roofs[name] = median(peak)
        best = max(intensity, key=lambda label: median(l1[(name, label)]))
        q = paired_ratio(l1[(name, best)], peak)
        target = 0.90
        print("  %-10s best \"%s\" %.2f GFLOP/s = %.3f x %s %.1f%s" % (
            name, best, median(l1[(name, best)]), q, what, median(peak),
            goals.check("%s best sweep kernel in L1 / %s" % (name, what), q, target)))

    size, nbytes = SWEEP_DRAM
    measures = {"update_avx": lambda: bench.likwid("update_avx", size)}
    for b in builds:
        measures[b["name"]] = our_measure(bench, b["name"], nbytes,
                                          {**wanted, **{label: "gbytes_per_s_median" for label in memory_bound}},
                                          ["--sweep"])
    dram = side_by_side(rounds, measures)
    update = dram[("update_avx", "GB/s")]
    print("DRAM, an array of %d bytes; likwid update_avx %.1f GB/s; the model min(peak, bandwidth x intensity) "
          "takes the roofs above" % (nbytes, median(update)))
    print("%-10s %9s %s" % ("build", "DRAM GB/s", " ".join("%21s" % label.split()[0] for label in intensity)))
    for b in builds:
        name = b["name"]
        ceiling = [max(values) for values in zip(*(dram[(name, label)] for label in memory_bound))]
        cells = []
        for label, i in intensity.items():
            rates = dram[(name, label)]
            q = paired_ratio(rates, [min(roofs[name], bw * i) for bw in ceiling])
            q_update = paired_ratio(rates, [min(roofs[name], bw * i) for bw in update])
            flag = goals.check_within("%s \"%s\" at DRAM / min(peak, DRAM ceiling x intensity)" % (name, label),
                                      q, 0.15)
            cells.append("%6.2f %5.2f%s %5.2f" % (median(rates), q, "!" if flag else " ", q_update))
        print("%-10s %9.1f %s" % (name, median(ceiling), " ".join("%21s" % c for c in cells)))
    print("      (each cell: GFLOP/s, its ratio to the model with the build's own DRAM ceiling (the best GB/s of "
          "its memory-bound kernels in the same run), ! where that is off by more than 15 %, and its ratio to "
          "the model with likwid's update_avx; the goals: "
          "the best kernel of each build at least 0.90 x its peak in L1, every DRAM point within 15 %)")


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--bin-dir", default=os.path.join(REPO, "build", "release"))
    ap.add_argument("--rounds", type=positive,
                    help="rounds per figure (default %d on one core, %d on more)" % ROUNDS)
    ap.add_argument("--samples", type=positive,
                    help="samples of each of our runs (default %d on one core, %d on more)" % SAMPLES)
    ap.add_argument("--cores", default="1", help="1 (default), a number of cores, or all")
    ap.add_argument("--sweep-only", action="store_true", help="one core: only the sweep")
    args = ap.parse_args()
    mask = sorted(os.sched_getaffinity(0))
    cores = len(mask) if args.cores == "all" else positive(args.cores)
    if cores > len(mask):
        ap.error("--cores %d: this process may run on %d CPUs (%s)" % (cores, len(mask), ",".join(map(str, mask))))
    if args.rounds is None:
        args.rounds = ROUNDS[cores > 1]
    if args.samples is None:
        args.samples = SAMPLES[cores > 1]
    ensure_likwid()
    flags = cpu_flags()
    builds, notes = runnable_builds(args.bin_dir)
    bench = Bench(args.bin_dir, args.samples, mask[:cores])
    first = bench.ours(builds[0]["name"], COMPUTE_BYTES)
    print("machine: %s, %d logical CPUs; builds: %s" % (first["machine"]["cpu_model"], os.cpu_count(),
                                                        ", ".join(b["name"] for b in builds)))
    for note in notes:
        print(note)
    print("%d rounds; each round runs likwid's tests and our builds once each, in an order of its own (shuffled, "
          "seed %d); one run of ours gives the median of its %d samples.\nRates are medians over the rounds; "
          "a ratio is the median of the rounds' ratios.\n" % (args.rounds, ORDER_SEED, args.samples))
    goals = Goals()
    if cores == 1 and args.sweep_only:
        single_core_sweep(bench, builds, flags, args.rounds, goals)
    elif cores == 1:
        single_core(bench, builds, flags, args.rounds, goals)
        single_core_bandwidth(bench, builds, flags, args.rounds, goals)
        single_core_sweep(bench, builds, flags, args.rounds, goals)
    else:
        all_cores(bench, builds, flags, args.rounds, goals)
    goals.print()


if __name__ == "__main__":
    main()
