#!/usr/bin/env python3
"""Checks the machine code of a begin/end pair of include/roofline/region.h:
one pair, alone in region_pair() of region_program.c, reads the clock twice
(two calls of clock_gettime) and branches once (one conditional jump, on
whether ROOFLINE_POINTS is recording), in C and in C++. region_pair_twice()
holds two pairs and must count twice as much, which shows that the count
sees each pair.

    region_cost_check.py --objdump objdump PROGRAM...

One PASS/FAIL line per check; exit status 1 if any failed.
"""

import argparse
import re
import subprocess
import sys

# function: (clock reads, conditional branches)
EXPECTED = {"region_pair": (2, 1), "region_pair_twice": (4, 2)}
CONDITIONAL = re.compile(r"\tj(?!mp)[a-z]+\s")


def functions(objdump: str, program: str) -> dict:
    text = subprocess.run([objdump, "-d", "-C", "--no-show-raw-insn", program], capture_output=True, text=True,
                          check=True).stdout
    bodies, name = {}, None
    for line in text.splitlines():
        header = re.match(r"[0-9a-f]+ <([^>]+)>:$", line)
        if header:
            name = header.group(1).split("(")[0]
            bodies[name] = []
        elif name and line.strip():
            bodies[name].append(line)
    return bodies


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--objdump", default="objdump")
    parser.add_argument("programs", nargs="+")
    options = parser.parse_args()
    failed = 0
    for program in options.programs:
        bodies = functions(options.objdump, program)
        for function, (reads, branches) in EXPECTED.items():
            body = bodies.get(function, [])
            got = (sum("<clock_gettime" in line and "\tcall" in line for line in body),
                   sum(bool(CONDITIONAL.search(line)) for line in body))
            ok = bool(body) and got == (reads, branches)
            failed += not ok
            print(f"{'PASS' if ok else 'FAIL'}: {program}: {function}: {got[0]} clock reads and {got[1]} "
                  f"conditional branches (expected {reads} and {branches})")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
