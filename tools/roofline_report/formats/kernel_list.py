"""The files the build writes beside the programs (an installation keeps
them under share/roofline): where they are, one reader for them, and the
kernel table roofline_kernels.json (from ROOFLINE_KERNELS in
src/kernels/aikern.h): what the kernels cost, and what the report needs to
know of the kernel module's loop layout."""

import functools
import json
import math
from pathlib import Path
from typing import NamedTuple, Optional

from ..errors import RunError

KERNEL_LIST = "roofline_kernels.json"
_bin_dir: Optional[Path] = None


def use_bin_dir(bin_dir: Path) -> None:
    """The folder that holds the build's lists: the kernel table and the
    field list the report reads (beside the programs, or an installation's
    share/roofline)."""
    global _bin_dir
    _bin_dir = bin_dir
    sweep_pass_elements.cache_clear()
    set_cost.cache_clear()


def build_file(name: str) -> Path:
    """The path of a file the build writes beside the programs."""
    if _bin_dir is None:
        raise RunError(f"no folder of programs given for {name}")
    return _bin_dir / name


def read_member(path: Path, key: str, what: str):
    """The member `key` of a JSON file the build writes beside the
    programs; a RunError naming the file where it is missing, unreadable,
    or not `what` ("a kernel table")."""
    try:
        return json.loads(path.read_text(encoding="utf-8"))[key]
    except FileNotFoundError:
        raise RunError(f"no {path.name} in {path.parent}; build the programs again with "
                       "`cmake --workflow --preset release`")
    except OSError as failure:
        raise RunError(f"cannot read {path}: {failure.strerror}")
    except (ValueError, KeyError, TypeError) as failure:
        raise RunError(f"{path} is not {what}: {failure}")


def _kernels() -> list:
    return read_member(build_file(KERNEL_LIST), "kernels", "a kernel table")


class SetCost(NamedTuple):
    """What the kernels of one set (the plain run's, or the intensity
    sweep's) cost together per element."""
    kernels: int
    flops: int
    bytes: int


@functools.lru_cache(maxsize=None)
def set_cost(kernel_set: str) -> SetCost:
    try:
        kernels = [k for k in _kernels() if k["set"] == kernel_set]
        return SetCost(len(kernels), sum(k["flops"] for k in kernels),
                       sum(k["bytes_read"] + k["bytes_written"] for k in kernels))
    except (KeyError, TypeError) as failure:
        raise RunError(f"{build_file(KERNEL_LIST)} is not a kernel table: {failure}")


@functools.lru_cache(maxsize=None)
def sweep_pass_elements() -> int:
    """The element count whose multiples every build's sweep covers in whole
    passes of its main loop: the least common multiple of the sweep kernels'
    elements per pass over the builds that lay the loop out."""
    try:
        counts = [n for k in _kernels() if k["set"] == "sweep" for n in k["elements_per_pass"].values() if n]
    except (KeyError, TypeError, AttributeError) as failure:
        raise RunError(f"{build_file(KERNEL_LIST)} is not a kernel table: {failure}")
    return math.lcm(*counts) if counts else 1
