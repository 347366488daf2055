#!/usr/bin/env python3
"""The builds' "8 simple" and "8 fuseaware" loops against the pipes' peak
of the same width, in one process, on one core or a team.

    bench/peak_paired.py [--rounds N] [--samples N] [--sample-time S] [--builds avx,sse2,...] [--threads N]

    taskset -c 14 bench/peak_paired.py
    bench/peak_paired.py --threads 15 --builds avx512_fma

bench/compare_with_likwid.py sets each build's compute figure against the
pipes' peak at a clock: the highest of the clocks that likwid's FMA peaks
imply and our run's own. Every error of that clock lands in the ratio, and
on a virtual machine the clock moves between runs seconds apart. This
script asks what share of the pipes a build's loop keeps busy without a
clock: it links each build's own kernel object (build/release/aikern_<build>.o,
symbols prefixed with the build's name) into bench/peak_paired.cpp beside
loops of sixteen independent multiplies, of eight multiplies and eight
adds, and of sixteen fused multiply-adds at each width the processor has, and
times them in turn on the first CPU of the script's affinity mask, the
fastest of ten short samples a round, each round in a shuffled order of its
own. With --threads N a team of N runs every loop at once on the first N
CPUs of the mask, one thread per core (OMP_PROC_BIND=close,
OMP_PLACES=cores), each thread on its own array, and a sample runs from the
first thread's start to the last one's finish, as the programs' team
samples do: so a team's share of the pipes is taken in the same moments as
the team's peak, whatever the host did to both. It prints each loop's
median and each build's ratio, within the rounds, to the peak loop of its
width: "8 simple" to the multiplies', "8 fuseaware" to the fused
multiply-adds' where the build fuses, else to the multiplies' and adds'.
It prints figures; it passes or fails nothing.
"""

import argparse
import os
import subprocess
import sys
import tempfile
from pathlib import Path

from compare_with_likwid import cpu_flags
from update_loop_paired import kernel_builds, link_with_builds

HERE = Path(__file__).resolve().parent
SOURCE = HERE / "peak_paired.cpp"


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--bin-dir", type=Path, default=HERE.parent / "build" / "release")
    parser.add_argument("--rounds", type=int, default=15)
    parser.add_argument("--samples", type=int, default=10, help="a loop's samples a round, of which the fastest counts")
    parser.add_argument("--sample-time", type=float, default=0.002, help="seconds a sample lasts, at least")
    parser.add_argument("--builds", help="comma-separated (default: every optimised build this processor runs)")
    parser.add_argument("--threads", type=int, default=1, help="the team (default 1)")
    options = parser.parse_args()
    flags = cpu_flags()
    # Every peak loop is VEX-encoded or ends in vzeroupper, and the scalar
    # ones are FMA3's and AVX's: the program runs only where both are.
    if not {"avx", "fma"} <= flags:
        sys.exit("peak_paired needs AVX and FMA3, which this processor lacks")
    builds = kernel_builds(options.bin_dir, options.builds)
    widest = 8 if "avx512f" in flags else 4
    cpus = sorted(os.sched_getaffinity(0))
    if not 1 <= options.threads <= len(cpus):
        sys.exit(f"--threads {options.threads}: must be 1 to {len(cpus)}, the CPUs this process may run on")
    team = ",".join(map(str, cpus[:options.threads]))
    with tempfile.TemporaryDirectory() as scratch:
        loops = " ".join(f"X({b['name']},{b['vector_width']},{int(bool(b['fma_contraction']))})" for b in builds)
        program = link_with_builds(SOURCE, builds, options.bin_dir, scratch, loops)
        env = dict(os.environ, OMP_PROC_BIND="close", OMP_PLACES="cores")
        print(f"CPU{'s' if options.threads > 1 else ''} {team}, load average {os.getloadavg()[0]:.1f}", flush=True)
        return subprocess.run(["taskset", "-c", team, str(program), str(options.rounds), str(options.samples),
                               str(options.sample_time), str(widest), str(options.threads)], env=env).returncode


if __name__ == "__main__":
    sys.exit(main())
