#!/usr/bin/env python3
"""Only the MPI programs load an MPI library.

Reads the dynamic section (readelf -d) of every program and fails when one
of the programs without MPI names an MPI library among its NEEDED entries,
or when an MPI program names none (which would mean this check cannot see
one).

    mpi_free_check.py --readelf READELF --plain PROGRAM... [--mpi PROGRAM...]
"""

import argparse
import re
import subprocess
import sys

# Open MPI's libmpi and its run-time layers, MPICH's and Intel MPI's libmpi,
# the PMIx client.
MPI_LIBRARY = re.compile(r"^lib(mpi|mpich|mpi_cxx|open-pal|open-rte|pmix)[._]")


def needed(readelf: str, program: str):
    out = subprocess.run([readelf, "-d", program], check=True, capture_output=True, text=True).stdout
    return re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", out)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--readelf", required=True)
    ap.add_argument("--plain", nargs="+", required=True)
    ap.add_argument("--mpi", nargs="*", default=[])
    a = ap.parse_args()
    failed = passed = 0
    for program, wants_mpi in [(p, False) for p in a.plain] + [(p, True) for p in a.mpi]:
        libraries = needed(a.readelf, program)
        mpi = [lib for lib in libraries if MPI_LIBRARY.match(lib)]
        if bool(mpi) == wants_mpi and libraries:
            passed += 1
        else:
            failed += 1
            print("FAIL %s needs %s: %s" % (program, ", ".join(libraries) or "nothing",
                                          "an MPI library was expected" if wants_mpi else "MPI must stay out"))
    print("%d passed, %d failed" % (passed, failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
