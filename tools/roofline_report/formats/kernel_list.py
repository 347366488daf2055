"""The kernel table the build writes beside the programs, roofline_kernels.json
(from ROOFLINE_KERNELS in src/kernels/aikern.h): what the report needs to know of
the kernel module's loop layout."""

import functools
import json
import math
from pathlib import Path
from typing import Optional

from ..errors import RunError

KERNEL_LIST = "roofline_kernels.json"
_bin_dir: Optional[Path] = None


def use_bin_dir(bin_dir: Path) -> None:
    """The folder of the programs, whose kernel table and field list the
    report reads."""
    global _bin_dir
    _bin_dir = bin_dir
    sweep_pass_elements.cache_clear()


def build_file(name: str) -> Path:
    """The path of a file the build writes beside the programs."""
    if _bin_dir is None:
        raise RunError(f"no folder of programs given for {name}")
    return _bin_dir / name


@functools.lru_cache(maxsize=None)
def sweep_pass_elements() -> int:
    """The element count whose multiples every build's sweep covers in whole
    passes of its main loop: the least common multiple of the sweep kernels'
    elements per pass over the builds that lay the loop out."""
    path = build_file(KERNEL_LIST)
    try:
        kernels = json.loads(path.read_text(encoding="utf-8"))["kernels"]
        counts = [n for k in kernels if k["set"] == "sweep" for n in k["elements_per_pass"].values() if n]
    except FileNotFoundError:
        raise RunError(f"no {KERNEL_LIST} in {_bin_dir}; build the programs again with "
                       "`cmake --workflow --preset release`")
    except OSError as failure:
        raise RunError(f"cannot read {path}: {failure.strerror}")
    except (ValueError, KeyError, TypeError, AttributeError) as failure:
        raise RunError(f"{path} is not a kernel table: {failure}")
    return math.lcm(*counts) if counts else 1
