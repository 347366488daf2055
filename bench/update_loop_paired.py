#!/usr/bin/env python3
"""The builds' "1/16 simple" loops against likwid-bench's update loop of the
same width, in one process.

    bench/update_loop_paired.py [--bytes N] [--threads N] [--rounds N]
                                [--sample-time S] [--builds avx,sse2,...]

    taskset -c 14 bench/update_loop_paired.py --threads 1 --bytes 16000   # one core, L1
    bench/update_loop_paired.py                                           # every CPU, 1 GB (DRAM)

bench/compare_with_likwid.py sets our program against likwid-bench itself,
process against process. On a virtual machine that comparison carries the
host's moods: from DRAM its service to the guest moves by a third between
processes seconds apart, and even from L1 two builds that run the same loop
came out 20 % apart in one run. Five paired rounds then pin a ratio to
about 10 %. This script asks the narrower question that such a comparison
cannot settle there: is our loop as fast as the update loop on the same
pages, at the same moment?

It links each build's own kernel object (build/release/aikern_<build>.o,
symbols prefixed with the build's name) into bench/update_loop_paired.cpp
beside likwid-bench's update loop at each vector width the processor has
(four loads, then the same four stores, nothing computed). One team of
--threads threads (OMP_PROC_BIND=close, OMP_PLACES=cores, on the first CPUs
of the script's affinity mask; blocks as the program makes them) times
every loop in turn, the fastest of three samples a round, each round in a
shuffled order of its own, and prints each loop's median and each build's
ratio to the update loop of its width within the rounds. It prints figures; it passes or
fails nothing.
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

from compare_with_likwid import cpu_flags, runnable_builds

HERE = Path(__file__).resolve().parent
SOURCE = HERE / "update_loop_paired.cpp"


def kernel_builds(bin_dir, wanted=None):
    """The optimised builds that the programs themselves say this processor
    runs, those among them with a kernel object of their own (the
    clang-built ones), and of those the ones named in wanted (a
    comma-separated list) if given."""
    builds, notes = runnable_builds(bin_dir)
    builds = [b for b in builds if (bin_dir / f"aikern_{b['name']}.o").exists()]
    for note in notes:
        print(note)
    if wanted:
        names = wanted.split(",")
        builds = [b for b in builds if b["name"] in names]
        missing = set(names) - {b["name"] for b in builds}
        if missing:
            sys.exit(f"not built here, or not runnable on this processor: {', '.join(sorted(missing))}")
    return builds


def link_with_builds(source, builds, bin_dir, scratch, loops):
    """Compile source into scratch with each build's kernel object linked in,
    its symbols prefixed by the build's name, and LOOPS defined as loops;
    returns the program's path."""
    objects = []
    for b in builds:
        renamed = Path(scratch) / f"{b['name']}.o"
        subprocess.run(["objcopy", f"--prefix-symbols={b['name']}_", str(bin_dir / f"aikern_{b['name']}.o"),
                        str(renamed)], check=True)
        objects.append(str(renamed))
    program = Path(scratch) / source.stem
    subprocess.run([shutil.which("g++") or "c++", "-O2", "-std=c++17", "-fopenmp", f"-DLOOPS={loops}", str(source),
                    *objects, "-o", str(program)], check=True)
    return program


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--bin-dir", type=Path, default=HERE.parent / "build" / "release")
    parser.add_argument("--bytes", type=int, default=1000 * 1000 * 1000, help="the array, all threads' blocks together")
    parser.add_argument("--threads", type=int, help="the team (default: one per CPU of the affinity mask)")
    parser.add_argument("--rounds", type=int, default=20)
    parser.add_argument("--sample-time", type=float, default=0.05,
                        help="seconds a sample of the fastest loop lasts, at least; the others' last longer")
    parser.add_argument("--builds", help="comma-separated (default: every optimised build this processor runs)")
    options = parser.parse_args()
    flags = cpu_flags()
    builds = kernel_builds(options.bin_dir, options.builds)
    cpus = sorted(os.sched_getaffinity(0))
    threads = len(cpus) if options.threads is None else options.threads
    if not 1 <= threads <= len(cpus):
        sys.exit(f"--threads {threads}: must be 1 to {len(cpus)}, the CPUs this process may run on")
    widest = 8 if "avx512f" in flags else 4 if "avx" in flags else 2
    with tempfile.TemporaryDirectory() as scratch:
        program = link_with_builds(SOURCE, builds, options.bin_dir, scratch,
                                   " ".join(f"X({b['name']},{b['vector_width']})" for b in builds))
        env = dict(os.environ, OMP_PROC_BIND="close", OMP_PLACES="cores", OMP_NUM_THREADS=str(threads))
        print(f"CPUs {','.join(map(str, cpus[:threads]))} of {','.join(map(str, cpus))}, load average "
              f"{os.getloadavg()[0]:.1f}", flush=True)
        return subprocess.run(["taskset", "-c", ",".join(map(str, cpus[:threads])), str(program), str(options.bytes),
                               str(options.rounds), str(options.sample_time), str(widest)], env=env).returncode


if __name__ == "__main__":
    sys.exit(main())
