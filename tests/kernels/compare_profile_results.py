#!/usr/bin/env python3
"""Compares what the builds of the kernel module leave in memory.

Usage: compare_profile_results.py roofline_builds.json NAME=DUMP...
(one NAME=DUMP for every build of the build list)

Each DUMP is a kernel_results_dump program. It prints a line "profile NAME",
then one line per case: a case key, " | ", and the bit patterns of a, b and c
after the kernel ran.

The kernels are those the dumps name: every row of the kernel table. The
builds that do not fuse (avx, noopt, sse2) do the same operations in the
same order with the same rounding, so they must agree bit for bit on every
kernel, except for the payload of a NaN made from several NaN operands (cases
marked "nan_payload=any"). The builds that fuse (fma, avx_fma, avx512_fma:
"fma_contraction" in the build list) differ only by fusing each multiply-
then-add into one rounding: they must agree with noopt on the kernels without
additions and on the sweep, whose multiplications by 0.5 are exact wherever
the addition of 0.5 that follows does not absorb them, and differ from it on
the two multiply-add kernels for the inputs of the "cancellation" pattern,
which only a single rounding keeps. That check
also shows that the comparison notices a difference at all. Each element is
computed on its own, so the vector width cannot change a result: on the
multiply-add kernels every fusing build must agree bit for bit with the first
fusing build of the list that could run here.

Prints one line per check and a closing "N passed, N failed". Exits 1 when a
check failed, 77 when too few dumps could run on this processor to compare
any two, 0 otherwise.
"""

import json
import os
import subprocess
import sys

sys.dont_write_bytecode = True  # the test leaves nothing behind in the source tree
sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "common"))
import kernel_expectations  # noqa: E402
import kernel_table  # noqa: E402

REFERENCE = "noopt"
# The dump marks the cases in which one operation may meet two NaNs with
# different payloads. Which payload survives depends on the operand order an
# instruction was given, and a compiler may commute a multiplication or an
# addition; so there a NaN only has to meet a NaN, while every other bit counts.
FREE_PAYLOAD = "nan_payload=any"
EXPOSING_PATTERN = "pattern=cancellation"
SKIPPED = 77
SHOWN_MISMATCHES = 3


class Checks:
    def __init__(self):
        self.passed = 0
        self.failed = 0
        self.skipped = 0
        self.compared = 0

    def record(self, ok, what, details=()):
        if ok:
            self.passed += 1
            print(f"ok: {what}")
        else:
            self.failed += 1
            print(f"FAIL: {what}")
            for line in details:
                print(f"    {line}")

    def skip(self, what, why):
        self.skipped += 1
        print(f"skip: {what} ({why})")


def run_dump(profile, program, checks):
    """The dump's cases as {key: result}, or None when it could not run here."""
    what = f"{profile} dump runs and names its profile"
    try:
        proc = subprocess.run([program], capture_output=True, text=True, check=False)
    except OSError as err:
        checks.record(False, what, [str(err)])
        return {}
    if proc.returncode == SKIPPED:
        checks.skip(what, proc.stdout.strip())
        return None
    lines = proc.stdout.splitlines()
    header = f"profile {profile}"
    problems = []
    if proc.returncode != 0:
        problems.append(f"exit status {proc.returncode}")
    problems += proc.stderr.splitlines()[:SHOWN_MISMATCHES]
    if not lines or lines[0] != header:
        problems.append(f"first line {lines[0] if lines else '(none)'!r}, expected {header!r}")
    cases = {}
    for line in lines[1:]:
        key, sep, result = line.partition(" | ")
        if not sep or key in cases:
            problems.append(f"malformed or repeated line: {line[:100]}")
            break
        cases[key] = result
    if not cases:
        problems.append("no cases")
    checks.record(not problems, what, problems)
    return cases


def kernel_of(key):
    return key.split(" ", 1)[0]


def any_nan_payload(result):
    """The result with every NaN bit pattern written as "nan"."""
    def value(word):
        bits = int(word, 16)
        return "nan" if (bits >> 52) & 0x7FF == 0x7FF and bits & ((1 << 52) - 1) else word

    arrays = []
    for array in result.split():
        name, _, words = array.partition("=")
        arrays.append(name + "=" + ",".join(value(w) for w in words.split(",") if w))
    return " ".join(arrays)


def same_result(key, ours, theirs):
    if ours is None or theirs is None:
        return False
    if FREE_PAYLOAD in key.split():
        return any_nan_payload(ours) == any_nan_payload(theirs)
    return ours == theirs


def mismatches(ours, theirs, kernel, only=""):
    return [key for key in ours
            if kernel_of(key) == kernel and only in key
            and not same_result(key, ours[key], theirs.get(key))]


def show(keys, ours, theirs, name, reference=REFERENCE):
    lines = []
    for key in keys[:SHOWN_MISMATCHES]:
        lines += [key, f"  {name}: {ours.get(key, '(missing)')}", f"  {reference}: {theirs.get(key, '(missing)')}"]
    if len(keys) > SHOWN_MISMATCHES:
        lines.append(f"... and {len(keys) - SHOWN_MISMATCHES} more cases")
    return lines


def identical(checks, what, ours, theirs, kernel, name, reference):
    """Records whether ours agrees with theirs bit for bit on every case of kernel."""
    cases = [key for key in theirs if kernel_of(key) == kernel]
    if not cases:
        checks.record(False, what, [f"{reference} has no cases for {kernel}"])
        return
    missing = [key for key in cases if key not in ours]
    differing = mismatches(ours, theirs, kernel) + missing
    checks.record(not differing, what, show(differing, ours, theirs, name, reference))


def main(argv):
    if not argv:
        print(__doc__.strip().splitlines()[2], file=sys.stderr)
        return 2
    with open(argv[0], encoding="utf-8") as f:
        builds = {b["name"]: b for b in json.load(f)["builds"]}
    programs = dict(arg.split("=", 1) for arg in argv[1:] if "=" in arg)
    if sorted(programs) != sorted(builds) or len(argv) != len(builds) + 1 or REFERENCE not in builds:
        print(__doc__.strip().splitlines()[2], file=sys.stderr)
        return 2

    # The kernels whose results fusing changes, from the expected values of
    # every kernel of the table beside the build list.
    expected = kernel_expectations.expectations(kernel_table.load(argv[0]))
    fused_kernels = [name for name, e in expected.items() if e.fusing_changes_results]
    checks = Checks()
    dumps = {p: run_dump(p, programs[p], checks) for p in builds}
    reference = dumps[REFERENCE]
    # The kernels in the order the reference dump, or else the first dump
    # that ran, names them.
    named = reference or next((d for d in dumps.values() if d), {})
    kernels = list(dict.fromkeys(kernel_of(key) for key in named))
    for kernel in fused_kernels:
        if named:
            checks.record(kernel in kernels, f"the dumps name {kernel}", [f"they name {', '.join(kernels)}"])
    fusing = [p for p in builds if builds[p]["fma_contraction"]]
    fused_reference = next((p for p in fusing if dumps[p] is not None), None)

    for profile in builds:
        if profile == REFERENCE:
            continue
        ours = dumps[profile]
        for kernel in kernels:
            fused = profile in fusing and kernel in fused_kernels
            what = (f"{profile} differs from {REFERENCE} for {kernel} on {EXPOSING_PATTERN}" if fused
                    else f"{profile} is bit-identical to {REFERENCE} for {kernel}")
            if ours is None or reference is None:
                checks.skip(what, "a dump could not run on this processor")
                continue
            checks.compared += 1
            if fused:
                differing = mismatches(ours, reference, kernel, EXPOSING_PATTERN)
                checks.record(bool(differing), what,
                              ["every case agrees: the build does not fuse, or the comparison misses differences"])
                if profile != fused_reference:
                    identical(checks, f"{profile} is bit-identical to {fused_reference} for {kernel}",
                              ours, dumps[fused_reference], kernel, profile, fused_reference)
            else:
                identical(checks, what, ours, reference, kernel, profile, REFERENCE)

    if checks.skipped:
        print(f"{checks.skipped} skipped")
    print(f"{checks.passed} passed, {checks.failed} failed")
    if checks.failed:
        return 1
    return 0 if checks.compared else SKIPPED


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
