"""What each kernel must compute and compile to, beyond the cost its row of
ROOFLINE_KERNELS states: the one table of expected values per kernel that
the tests share. A kernel added to the table in src/kernels/aikern.h needs a row
here; `expectations` refuses a kernel table with a kernel this table lacks,
or a row here for a kernel the table does not have."""

import sys
from typing import NamedTuple, Optional, Tuple


class Expected(NamedTuple):
    # What bounds the kernel out of L1: the streams by memory, the chains by
    # the arithmetic units, the sweep by either, depending on the build's
    # ridge. The programs report it from the kernel's row.
    bound: str
    # Multiplications and additions per element, as the kernel is written (a
    # fused multiply-add counts as one of each). Any regrouping of a product
    # chain changes the multiplication count; anything else in the loop shows
    # up as other arithmetic.
    work: Tuple[int, int]
    # The unoptimised build follows the written form: one load per operand
    # that names an array element, one store per assignment, and where the
    # stores go ("array", or "sink": a volatile local).
    noopt_traffic: Tuple[int, int, str]
    # Fused multiply-adds per element in a build that fuses: one per
    # multiply-then-add as written; None where there is no addition to fuse.
    fused_rounds: Optional[int]
    # Whether fusing changes the kernel's results (a single rounding keeps
    # what two lose). The sweep's multiplications by 0.5 are exact, so
    # fusing leaves its results as they are.
    fusing_changes_results: bool


def _sweep(rounds: int) -> Expected:
    # x = x * c1 + c2, `rounds` times in place: each round names the element once.
    return Expected("either", (rounds, rounds), (rounds, rounds, "array"), rounds, False)


EXPECTED = {
    "kernel_1_16_simple": Expected("memory", (1, 0), (2, 1, "array"), None, False),
    "kernel_1_16_fuseaware": Expected("memory", (1, 1), (3, 1, "array"), 1, True),
    "kernel_8_1_simple": Expected("compute", (16, 0), (17, 1, "array"), None, False),
    "kernel_8_1_fuseaware": Expected("compute", (8, 8), (24, 8, "array"), 8, True),
    "kernel_1_8_vo_dangerous": Expected("memory", (1, 0), (2, 1, "sink"), None, False),
    "kernel_1_16_simple_dangerous": Expected("memory", (1, 0), (2, 1, "sink"), None, False),
    "kernel_8_1_simple_dangerous": Expected("compute", (7, 0), (8, 1, "sink"), None, False),
    "kernel_1_8_sweep": _sweep(1),
    "kernel_1_4_sweep": _sweep(2),
    "kernel_1_2_sweep": _sweep(4),
    "kernel_1_1_sweep": _sweep(8),
    "kernel_2_1_sweep": _sweep(16),
    "kernel_4_1_sweep": _sweep(32),
    "kernel_8_1_sweep": _sweep(64),
    "kernel_16_1_sweep": _sweep(128),
}


def expectations(kernels: list) -> dict:
    """{name: Expected} for every kernel of the table, in its order; exits
    with a message when a kernel has no row here or a row names no kernel."""
    names = [k["name"] for k in kernels]
    missing = [n for n in names if n not in EXPECTED]
    unknown = [n for n in EXPECTED if n not in names]
    if missing or unknown:
        sys.exit("tests/common/kernel_expectations.py and the kernel table disagree: "
                 + "; ".join(part for part in (
                     missing and "no expected values for " + ", ".join(missing),
                     unknown and "expected values for kernels the table lacks: " + ", ".join(unknown)) if part))
    return {n: EXPECTED[n] for n in names}
