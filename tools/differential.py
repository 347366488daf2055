#!/usr/bin/env python3
"""Two builds of the programs against each other: the same command lines to
both, compared on exit status, standard output and standard error, with the
measured figures masked (times, rates, clocks, calibrated call counts, which
samples were noisy or held up). For a change that must keep every
behaviour and output byte, such as moving or splitting modules:

    git worktree add /tmp/before REV && (cd /tmp/before && cmake --workflow --preset release)
    cmake --workflow --preset release
    tools/differential.py /tmp/before/build/release build/release [--count N] [--seed N]

The plain run's command lines come from the seeded generator of
tests/cli/cli_fuzz.py (sizes it lets a program allocate); statistics mode's mix
its options, valid and not, with small sizes, under a few OpenMP placement
settings. Prints the first differences and "N same, N differ"; exits 1 when
any command line differs.
"""
import argparse
import os
import random
import re
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tests", "cli"))
sys.dont_write_bytecode = True
import cli_fuzz  # noqa: E402

FLOAT = re.compile(r"-?\d+\.\d+(?:e[-+]?\d+)?|-?\d+e[-+]\d+")
DIGITS = re.compile(r"\d+")

def mask(text, stats):
    if stats:
        # Which samples are noisy or held up is measured too.
        text = re.sub(r" +noisy: cv above 5 %", "", text)
        text = re.sub(r"\b(true|false)\b", "B", text)
        text = re.sub(r" +held up: [^\n]*? kept", "", text)
    text = FLOAT.sub("#", text)
    if stats:
        # Column widths follow the figures' widths.
        text = re.sub(r"[ #]*#[ #]*", "#", DIGITS.sub("#", text))
    return text

STATS_OPTIONS = ["--stats", "--format=table", "--format=csv", "--format=json", "--format=xml", "--format=",
                 "--threads=1", "--threads=2", "--threads=3", "--threads=0", "--threads=4097", "--threads=x",
                 "--min-time=0.000001", "--min-time=0.00001", "--min-time=0", "--min-time=11", "--min-time=inf",
                 "--min-time=1e-6", "--all", "--sweep", "--help", "--version", "--stat", "--form=json",
                 "--thread=2", "--sweep=2", "--all=1", "--min", "--", "-x", "extra"]
ENVS = [{}, {}, {}, {"OMP_PROC_BIND": "true"}, {"OMP_PLACES": "bogus"}, {"OMP_PLACES": "cores", "OMP_PROC_BIND": "close"},
        {"OMP_NUM_THREADS": "2"}]

def stats_vector(rng):
    args = []
    if rng.random() < 0.9:
        args += ["-s", str(rng.choice([1, 2, 3, 7, 96, 100, 257, 1000, 0, -1, "abc", "12x"]))]
    if rng.random() < 0.9:
        args += ["-r", str(rng.choice([1, 2, 3, 0, "x", 2147483648]))]
    opts = rng.sample(STATS_OPTIONS, rng.randint(0, 4))
    if not any(o.startswith("--min-time") for o in opts):
        opts.append("--min-time=0.000001")
    args += opts
    if rng.random() < 0.2:
        rng.shuffle(args)
    return args

def run(program, args, env):
    full = dict(os.environ, **env)
    folder, name = os.path.split(program)
    p = subprocess.run(["./" + name] + args, cwd=folder, capture_output=True, env=full, timeout=300,
                       stdin=subprocess.DEVNULL)
    return p.returncode, p.stdout.decode("utf-8", "replace"), p.stderr.decode("utf-8", "replace")

def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("old", help="the folder of the programs before the change")
    ap.add_argument("new", help="the folder of the programs after it")
    ap.add_argument("--count", type=int, default=1000, help="command lines of each kind (default 1000)")
    ap.add_argument("--seed", type=int, default=1)
    o = ap.parse_args()
    rng = random.Random(o.seed)
    cases = []
    programs = ["roofline_avx", "roofline_sse2", "roofline_noopt", "roofline_fma", "roofline_avx_fma",
                "roofline_avx512_fma", "roofline_mpi_avx"]
    for args, _ in cli_fuzz.safe_vectors(rng, o.count):
        cases.append((rng.choice(programs), args, {}, False))
    for _ in range(o.count):
        cases.append((rng.choice(programs), stats_vector(rng), rng.choice(ENVS), True))
    def one(case):
        prog, args, env, stats = case
        # argv[0] is part of every message: both run under the same name.
        a = run(os.path.join(o.old, prog), args, env)
        b = run(os.path.join(o.new, prog), args, env)
        stats = stats or any(x.startswith("--") for x in args)
        ma = (a[0], mask(a[1], stats), mask(a[2], stats))
        mb = (b[0], mask(b[1], stats), mask(b[2], stats))
        return case, ma == mb, a, b
    same = differ = 0
    with ThreadPoolExecutor(4) as pool:
        for case, ok, a, b in pool.map(one, cases):
            if ok:
                same += 1
            else:
                differ += 1
                if differ <= 10:
                    print("DIFFER", case, "\n old:", a, "\n new:", b)
                    stats = case[3] or any(x.startswith("--") for x in case[1])
                    for la, lb in zip(mask(a[1], stats).split("\n"), mask(b[1], stats).split("\n")):
                        if la != lb:
                            print(" first differing stdout line:\n  " + la + "\n  " + lb)
                            break
    print(f"{same} same, {differ} differ, of {len(cases)} command lines")
    return 1 if differ else 0

if __name__ == "__main__":
    sys.exit(main())
