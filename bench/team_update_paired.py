#!/usr/bin/env python3
"""The builds' "1/16 simple" loops against likwid-bench's update loop, all
cores, in one process.

    bench/team_update_paired.py [--bin-dir build/release] [--bytes 1000000000]
                                [--rounds 40] [--calls 8] [--builds avx,avx512_fma]

bench/compare_with_likwid.py sets our program against likwid-bench itself,
process against process. From DRAM on a virtual machine that comparison
carries the host's memory service, which moves by a third between processes
seconds apart, and five paired rounds pin a ratio to about 10 %. This
script asks the narrower question that the comparison cannot settle there:
is our loop as fast as the update loop on the same pages at the same moment?

It links each build's own kernel object (build/release/aikern_<build>.o,
symbols prefixed with the build's name) into bench/team_update_paired.cpp,
with the update loop of likwid-bench (four vectors loaded, then stored,
nothing computed; 256-bit, and 512-bit where the processor has AVX-512F).
One team of one thread per core (OMP_PROC_BIND=close, OMP_PLACES=cores,
blocks as the program makes them) times every loop in turn, sample by
sample, and prints each loop's median and each build's ratio to each update
loop within the rounds. It prints figures; it passes or fails nothing.
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

HERE = Path(__file__).resolve().parent
SOURCE = HERE / "team_update_paired.cpp"


def has_avx512f():
    with open("/proc/cpuinfo", encoding="utf-8", errors="replace") as f:
        return any(line.startswith("flags") and "avx512f" in line.split() for line in f)


def default_builds():
    return ["avx", "avx512_fma"] if has_avx512f() else ["avx", "avx_fma"]


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--bin-dir", type=Path, default=HERE.parent / "build" / "release")
    parser.add_argument("--bytes", type=int, default=1000 * 1000 * 1000, help="the array, all threads' blocks together")
    parser.add_argument("--rounds", type=int, default=40)
    parser.add_argument("--calls", type=int, default=8, help="kernel calls a sample")
    parser.add_argument("--builds", help="comma-separated (default: avx and the widest fused build)")
    options = parser.parse_args()
    builds = options.builds.split(",") if options.builds else default_builds()
    cpus = sorted(os.sched_getaffinity(0))
    with tempfile.TemporaryDirectory() as scratch:
        objects = []
        for b in builds:
            original = options.bin_dir / f"aikern_{b}.o"
            if not original.exists():
                sys.exit(f"{original} is missing: build the release preset first (cmake --workflow --preset release)")
            renamed = Path(scratch) / f"{b}.o"
            subprocess.run(["objcopy", f"--prefix-symbols={b}_", str(original), str(renamed)], check=True)
            objects.append(str(renamed))
        program = Path(scratch) / "paired"
        loops = " ".join(f"X({b})" for b in builds)
        compiler = shutil.which("g++") or "c++"
        subprocess.run([compiler, "-O2", "-std=c++17", "-fopenmp", f"-DLOOPS={loops}", str(SOURCE), *objects,
                        "-o", str(program)], check=True)
        env = dict(os.environ, OMP_PROC_BIND="close", OMP_PLACES="cores", OMP_NUM_THREADS=str(len(cpus)))
        print(f"CPUs {','.join(map(str, cpus))}, load average {os.getloadavg()[0]:.1f}", flush=True)
        return subprocess.run([str(program), str(options.bytes), str(options.rounds), str(options.calls),
                               "1" if has_avx512f() else "0"], env=env).returncode


if __name__ == "__main__":
    sys.exit(main())
