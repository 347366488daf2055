#!/usr/bin/env python3
"""Our kernels against the machine's reference figures, side by side in one run.

On one pinned core, this measures roofline's statistics-mode figures for the
avx, sse2 and fma builds at working sets in L1, L2, L3 and DRAM, and the same
machine's reference figures from likwid-bench (update_avx, load_avx,
peakflops_avx, peakflops_avx_fma, peakflops_sse), and prints each of our rates
as a ratio to its reference and to the core's theoretical peak. It prints
figures; it never passes or fails on time.

Assumptions for the theoretical peaks, stated in the output too: two
floating-point multiply (or FMA) pipes and two add pipes per core, each taking
one vector per cycle (AMD Zen 3), at the clock measured by likwid's
peakflops_avx_fma (16 FLOPs per cycle at the core's FMA peak with 256-bit
vectors); and, for L1, one 32-byte store and one 32-byte load per cycle.

    bench/compare_with_likwid.py [--bin-dir build/release] [--rounds 9] [--samples 5]
"""
import argparse
import collections
import json
import os
import re
import shutil
import statistics
import subprocess
import sys

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# Working sets per level: the bytes of the one array that update_avx reads and
# writes, which is also the array that "1/16 simple" and the "8" kernels use.
LEVELS = [("L1", "16kB", 16 * 1000), ("L2", "256kB", 256 * 1000), ("L3", "8MB", 8 * 1000 * 1000),
          ("DRAM", "1GB", 1000 * 1000 * 1000)]
COMPUTE_BYTES = 16 * 1000  # the L1-resident working set of likwid's peakflops tests (16kB)


def run(cmd, **kw):
    return subprocess.run(cmd, check=True, capture_output=True, text=True, **kw).stdout


def ensure_likwid():
    if shutil.which("likwid-bench"):
        return
    print("likwid-bench is missing; installing Debian's likwid package", file=sys.stderr)
    subprocess.run(["apt-get", "install", "-y", "likwid"], check=False, stdout=subprocess.DEVNULL)
    if not shutil.which("likwid-bench"):
        subprocess.run(["apt-get", "update"], check=False, stdout=subprocess.DEVNULL)
        subprocess.run(["apt-get", "install", "-y", "likwid"], check=True, stdout=subprocess.DEVNULL)


def ensure_programs(bin_dir):
    needed = [os.path.join(bin_dir, "roofline_" + b) for b in ("avx", "sse2", "fma")]
    if not all(os.access(p, os.X_OK) for p in needed):
        subprocess.run(["cmake", "--workflow", "--preset", "release"], cwd=REPO, check=True,
                       stdout=subprocess.DEVNULL)
    return bin_dir


def likwid(test, size):
    """GB/s and GFLOP/s of one likwid-bench run of one thread.

    likwid-bench pins that thread itself, to the first hardware thread of
    socket 0 (CPU 0); our runs are pinned to the same CPU."""
    out = run(["likwid-bench", "-t", test, "-w", "S0:%s:1" % size])
    mbytes = float(re.search(r"^MByte/s:\s+([\d.]+)", out, re.M).group(1))
    mflops = float(re.search(r"^MFlops/s:\s+([\d.]+)", out, re.M).group(1))
    return mbytes / 1e3, mflops / 1e3


CPU = 0  # where likwid-bench runs its one thread


def ours(bin_dir, build, nbytes, samples):
    """roofline's JSON results for one build and array size, by label."""
    n = max(1, nbytes // 8)
    out = run(["taskset", "-c", str(CPU), os.path.join(bin_dir, "roofline_" + build), "-s", str(n),
               "-r", str(samples), "--format=json", "--min-time=0.05"])
    doc = json.loads(out)
    return {r["label"]: r for r in doc["results"]}, doc


def side_by_side(rounds, measures):
    """`rounds` rounds, each round taking every measure once, in turn.

    A measure returns a dict of figures; the result maps (measure, figure) to
    its list of values, one per round. A shared machine's speed drifts from one
    process to the next (from L2, 160 to 181 GB/s for the same loop), so the
    reference runs and ours alternate, and a ratio is taken within each round:
    a slow spell slows both sides of it, not one."""
    figures = collections.defaultdict(list)
    for _ in range(rounds):
        for name, measure in measures.items():
            for key, value in measure().items():
                figures[(name, key)].append(value)
    return figures


def paired_ratio(ours_by_round, reference_by_round):
    """The median over rounds of our figure over the reference's in the same round."""
    return statistics.median(ratio(x, y) for x, y in zip(ours_by_round, reference_by_round))


def positive(text):
    value = int(text)
    if value < 1:
        raise argparse.ArgumentTypeError("must be 1 or more")
    return value


# peakflops_avx_fma runs at the core's FMA peak: 2 pipes x 4 doubles x 2 FLOPs
# per cycle, so its rate over this is the clock it ran at.
FMA_PEAK_FLOPS_PER_CYCLE = 2 * 4 * 2


def clocks_of(fma_peaks):
    """The clock in GHz of each round, from its peakflops_avx_fma GFLOP/s."""
    return [f / FMA_PEAK_FLOPS_PER_CYCLE for f in fma_peaks]


def ratio(x, y):
    return x / y if y else float("nan")


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--bin-dir", default=os.path.join(REPO, "build", "release"))
    ap.add_argument("--rounds", type=positive, default=9, help="rounds per figure (default 9)")
    ap.add_argument("--samples", type=positive, default=5, help="samples of each of our runs (default 5)")
    args = ap.parse_args()
    ensure_likwid()
    bin_dir = ensure_programs(args.bin_dir)

    def our_rates(build, nbytes, labels, field):
        def measure():
            results, doc = ours(bin_dir, build, nbytes, args.samples)
            figures = {label: r[field] for label, r in results.items() if label in labels}
            figures["pages"] = doc["run"].get("huge_page_share")
            return figures
        return measure

    def reference(test, size):
        return lambda: dict(zip(("GB/s", "GFLOP/s"), likwid(test, size)))

    # The compute figures: likwid's peaks and our "8" kernels, side by side.
    measures = {test: reference(test, "16kB") for test in ("peakflops_avx_fma", "peakflops_avx", "peakflops_sse")}
    for build in ("avx", "sse2", "fma"):
        measures[build] = our_rates(build, COMPUTE_BYTES, ("8 simple", "8 fuseaware"), "gflops_median")
    got = side_by_side(args.rounds, measures)

    # Each round's own clock, so that a peak is taken in the round it is
    # compared in.
    median = statistics.median
    fma_peaks = got[("peakflops_avx_fma", "GFLOP/s")]
    clocks = clocks_of(fma_peaks)
    fma_peak, clock = median(fma_peaks), median(clocks)

    def peak(flops_per_cycle):
        return [flops_per_cycle * c for c in clocks]

    likwid_avx, likwid_sse = got[("peakflops_avx", "GFLOP/s")], got[("peakflops_sse", "GFLOP/s")]
    peak_mul_avx = peak(2 * 4)
    peak_mul_sse2 = peak(2 * 2)
    peak_mul_add_sse2 = peak((2 + 2) * 2)  # multiply and add pipes side by side
    peak_fma_scalar = peak(2 * 2)
    peak_mul_scalar = peak(2 * 1)

    first = ours(bin_dir, "avx", COMPUTE_BYTES, args.samples)[1]
    print("machine: %s; pinned to CPU %d; our clock measurement %.2f GHz" %
          (first["machine"]["cpu_model"], CPU, first["machine"]["clock_ghz"] or 0))
    print("peaks assume 2 multiply/FMA pipes and 2 add pipes at %.2f GHz "
          "(likwid peakflops_avx_fma %.1f GFLOP/s / %d FLOP per cycle)" % (clock, fma_peak, FMA_PEAK_FLOPS_PER_CYCLE))
    print("%d rounds; each round runs likwid's tests and our builds once each, in turn, and one run of ours "
          "gives the median\nof its %d samples. Rates are medians over the rounds; a ratio is the "
          "median of the rounds' ratios;\n\"best\" is each side's fastest round. Single thread.\n"
          "\"avx pages\": the least share of our avx arrays' mappings in 2 MiB pages over the rounds.\n"
          % (args.rounds, args.samples))

    print("Bandwidth: \"1/16 simple\" (one array read and written) against likwid update_avx; "
          "load_avx for scale")
    print("%-5s %12s %12s %12s | %10s %8s | %10s %8s | %10s %8s || %11s %10s %8s %10s" %
          ("level", "bytes", "update GB/s", "load GB/s", "avx GB/s", "ratio", "sse2 GB/s", "ratio", "fma GB/s",
           "ratio", "best update", "best avx", "ratio", "avx pages"))
    shortfalls = []
    for level, size, nbytes in LEVELS:
        measures = {"update_avx": reference("update_avx", size), "load_avx": reference("load_avx", size)}
        if level == "L1":
            # The clock of each L1 round, for the store-port limit below.
            measures["peakflops_avx_fma"] = reference("peakflops_avx_fma", "16kB")
        for build in ("avx", "sse2", "fma"):
            measures[build] = our_rates(build, nbytes, ("1/16 simple",), "gbytes_per_s_median")
        got_level = side_by_side(args.rounds, measures)
        update = got_level[("update_avx", "GB/s")]
        row = []
        for build in ("avx", "sse2", "fma"):
            rates = got_level[(build, "1/16 simple")]
            row += [median(rates), paired_ratio(rates, update)]
        best_update, best_avx = max(update), max(got_level[("avx", "1/16 simple")])
        shares = got_level[("avx", "pages")]
        pages = "unknown" if None in shares else "%.1f %%" % (100 * min(shares))
        print("%-5s %12d %12.1f %12.1f | %10.1f %8.3f | %10.1f %8.3f | %10.1f %8.3f || %11.1f %10.1f %8.3f %10s" %
              (level, nbytes, median(update), median(got_level[("load_avx", "GB/s")]), *row,
               best_update, best_avx, ratio(best_avx, best_update), pages))
        if row[1] < 1.0:
            shortfalls.append("1/16 simple (avx) at %s: %.3f x update_avx, target 1.0" % (level, row[1]))
        if level == "L1":
            l1_rates = got_level[("avx", "1/16 simple")]
            l1_limits = [64 * c for c in clocks_of(got_level[("peakflops_avx_fma", "GFLOP/s")])]

    # From L1 a read-and-write stream is bound by the store port: one 32-byte
    # store per cycle (Zen 3), with its 32-byte load beside it. The clock is
    # the one peakflops_avx_fma implies in the same round; a core may run a
    # lighter loop a little faster than that, so a ratio just above 1 occurs.
    print("L1 limit: one 32-byte load and one 32-byte store per cycle = 64 B per cycle, %.1f GB/s at the L1 "
          "rounds' median clock\n  (from peakflops_avx_fma; a lighter loop may run the core a little faster); "
          "avx %.3f x (median of the rounds' ratios), best round %.3f x" %
          (median(l1_limits), paired_ratio(l1_rates, l1_limits),
           max(r / limit for r, limit in zip(l1_rates, l1_limits))))

    print("\nCompute: the \"8\" kernels on an L1-resident array of %d bytes" % COMPUTE_BYTES)
    print("%-5s %-12s %10s  %s" % ("build", "kernel", "GFLOP/s", "ratios"))
    lines = [
        ("avx", "8 simple", [("packed-multiply peak", peak_mul_avx, 0.95)]),
        ("avx", "8 fuseaware", [("likwid peakflops_avx", likwid_avx, 0.85)]),
        ("sse2", "8 simple", [("SSE2 packed-multiply peak", peak_mul_sse2, None)]),
        ("sse2", "8 fuseaware", [("SSE2 packed mul+add peak", peak_mul_add_sse2, None),
                                 ("likwid peakflops_sse", likwid_sse, None, " (latency-bound here)")]),
        ("fma", "8 simple", [("scalar multiply peak", peak_mul_scalar, None)]),
        ("fma", "8 fuseaware", [("scalar FMA peak", peak_fma_scalar, None)]),
    ]
    for build, label, refs in lines:
        rates = got[(build, label)]
        parts = []
        for name, ref, target, *note in refs:
            q = paired_ratio(rates, ref)
            named = "%s %.1f" % (name, median(ref))
            parts.append("%.3f x %s%s%s" % (q, named, "".join(note),
                                            "" if target is None else " (target %.2f)" % target))
            if target is not None and q < target:
                shortfalls.append("%s (%s): %.3f x %s, target %.2f" % (label, build, q, named, target))
        print("%-5s %-12s %10.2f  %s" % (build, label, median(rates), "; ".join(parts)))

    print()
    if shortfalls:
        print("below target:")
        for s in shortfalls:
            print("  " + s)
    else:
        print("every target met in this run")


if __name__ == "__main__":
    main()
