"""The kernel table as the build writes it: roofline_kernels.json, beside the
programs and roofline_builds.json, from ROOFLINE_KERNELS in src/kernels/aikern.h
(cmake/roofline_kernel_list.cmake). The tests take every kernel's name,
label, cost, bound, set and loop layout from here instead of restating them;
what a kernel must compute and compile to is in kernel_expectations.py."""

import json
import os
import sys
from pathlib import Path

KERNEL_LIST = "roofline_kernels.json"
# The tests that run no program find the table through this variable, which
# their CMake files set.
KERNEL_LIST_VARIABLE = "ROOFLINE_KERNEL_LIST"


def kernel_list_path(near=None) -> Path:
    """The table beside `near` (a program, roofline_builds.json or their
    folder), or the one the environment names."""
    if near is None:
        named = os.environ.get(KERNEL_LIST_VARIABLE)
        if not named:
            sys.exit(f"{KERNEL_LIST_VARIABLE} is not set: it names the build's {KERNEL_LIST}")
        return Path(named)
    near = Path(near)
    return (near if near.is_dir() else near.parent) / KERNEL_LIST


def load(near=None) -> list:
    """Every kernel, in the table's order: a dict with name, label, flops,
    bytes_read, bytes_written, bound, set, loop, streams, elements_per_pass,
    groups_per_pass."""
    path = kernel_list_path(near)
    try:
        with open(path, encoding="utf-8") as f:
            kernels = json.load(f)["kernels"]
    except (OSError, ValueError, KeyError, TypeError) as e:
        sys.exit(f"cannot read the kernel table {path}: {e}")
    if not kernels:
        sys.exit(f"the kernel table {path} lists no kernel")
    return kernels


def of_set(kernels: list, which: str) -> list:
    """The kernels of one set ("plain", "sink", "sweep"), in the table's order."""
    return [k for k in kernels if k["set"] == which]
