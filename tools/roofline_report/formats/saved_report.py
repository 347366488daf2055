"""A report folder the tool wrote earlier, read back for place and compare:
its ceilings.json, checked, and each thread group's ceilings as plain
figures. figures() is the one place that knows where ceilings.json keeps
them, so a change of that file's layout is met here alone."""

import json
import math
from pathlib import Path
from typing import Dict, List, NamedTuple, Optional

from .csvfile import cache_summary
from .document import NotARegularFile, parse_json, read_regular_file, safe_text
from ..errors import UsageError
from .points import PLOTTABLE, in_plottable_range
from ..units import threads_text

# The layout of ceilings.json that report.py writes ("ceilings_version"),
# and those this tool reads. A report written before the key was there has
# the layout of version 1.
CEILINGS_VERSION = "1"
READABLE_VERSIONS = ("1",)


class ReportError(UsageError):
    """A folder that is not a readable report of this tool; exit status 2."""


class Bandwidth(NamedTuple):
    level: str
    gbytes_per_s: float
    build: str
    spread: Optional[float]  # relative, e.g. 0.03 for 3 %; None when unknown


class Compute(NamedTuple):
    build: str
    gflops: float
    spread: Optional[float]


class Figures(NamedTuple):
    threads: int
    bandwidth: Dict[str, Bandwidth]  # by level, only those with a ceiling
    compute: Dict[str, Compute]      # by build
    roof: Optional[Compute]          # the highest compute ceiling
    levels_known: bool


class SavedReport(NamedTuple):
    folder: Path
    ceilings: dict
    groups: List[Figures]

    def machine_text(self) -> str:
        machine = self.ceilings.get("machine") or {}
        return f"{machine.get('cpu_model', 'unknown processor')}, {machine.get('logical_cpus', '?')} logical CPUs"

    def description(self) -> str:
        """The machine, its caches and the report's groups, for compare."""
        machine = self.ceilings.get("machine") or {}
        try:
            caches = cache_summary(machine.get("caches") or [])
        except (KeyError, TypeError, AttributeError):
            caches = "caches not readable"
        groups = " and ".join(threads_text(g.threads) for g in self.groups)
        builds = ", ".join(dict.fromkeys(b for g in self.groups for b in g.compute))
        return f"{self.machine_text()}; caches: {caches}; {groups}; builds {builds}"

    def date(self) -> str:
        return str(self.ceilings.get("date", "unknown date"))


def _plottable(value) -> bool:
    return isinstance(value, (int, float)) and not isinstance(value, bool) and in_plottable_range(value)


def _refuse(what: str, value, unit: str):
    shown = f"{value:.3g} {unit}" if isinstance(value, (int, float)) and not isinstance(value, bool) else \
        json.dumps(value)[:40]
    raise ValueError(f"{what} is {shown}, not a number from {PLOTTABLE[0]:g} to {PLOTTABLE[1]:g}")


def spread_of(ceiling: dict) -> Optional[float]:
    """A ceiling's relative spread over the report's repeated rounds, where
    ceilings.json gives one ("spread" or "spread_relative" as a fraction,
    "spread_percent" in per cent); else twice the coefficient of variation
    of the samples of the run that set it; None when neither is there."""
    for key, scale in (("spread_relative", 1.0), ("spread", 1.0), ("spread_percent", 0.01)):
        value = ceiling.get(key)
        if isinstance(value, dict):
            value = value.get("relative")
        if isinstance(value, (int, float)) and not isinstance(value, bool) and math.isfinite(value) and value >= 0:
            return value * scale
    cv = (ceiling.get("evidence") or {}).get("cv")
    if isinstance(cv, (int, float)) and not isinstance(cv, bool) and math.isfinite(cv) and cv >= 0:
        return 2 * cv
    return None


def figures(group: dict) -> Figures:
    """One group of ceilings.json as plain figures; raises ValueError (or
    KeyError, TypeError) where it lacks what they need."""
    threads = group["threads"]
    if not isinstance(threads, int) or isinstance(threads, bool) or threads < 1:
        raise ValueError("a group's threads is not a thread count")
    bandwidth = {}
    for ceiling in group["bandwidth"]:
        rate = ceiling.get("gbytes_per_s")
        if rate is None:
            continue
        if not _plottable(rate):
            _refuse(f"the {threads}-thread group's {ceiling['level']} bandwidth", rate, "GB/s")
        build = (ceiling.get("evidence") or {}).get("build", "?")
        bandwidth[str(ceiling["level"])] = Bandwidth(str(ceiling["level"]), float(rate), str(build), spread_of(ceiling))
    compute = {}
    for ceiling in group["compute"]:
        if not _plottable(ceiling["gflops"]):
            _refuse(f"the {threads}-thread group's {ceiling['build']} compute ceiling", ceiling["gflops"], "GFLOP/s")
        compute[str(ceiling["build"])] = Compute(str(ceiling["build"]), float(ceiling["gflops"]), spread_of(ceiling))
    roof = max(compute.values(), key=lambda c: c.gflops, default=None)
    return Figures(threads, bandwidth, compute, roof, bool(group.get("levels_known", True)))


def read_report(folder: Path, option: str) -> SavedReport:
    """The report in folder, or ReportError saying why it is none."""
    where = f"{option} {folder}" if option else str(folder)
    if not folder.is_dir():
        raise ReportError(f"{where}: no such folder" if not folder.exists() else f"{where}: not a folder")
    path = folder / "ceilings.json"
    try:
        data = read_regular_file(path)
    except FileNotFoundError:
        raise ReportError(f"{where}: not a report of roofline-report (no ceilings.json); give a folder "
                          f"that roofline-report --out wrote")
    except NotARegularFile as failure:
        raise ReportError(f"{path}: cannot read it: {failure}")
    except OSError as failure:
        raise ReportError(f"{path}: cannot read it: {failure.strerror}")

    def refuse(word):
        raise ValueError(f"it holds {word}")
    try:
        ceilings = safe_text(parse_json(data.decode("utf-8"), parse_constant=refuse))
    except (UnicodeDecodeError, ValueError) as failure:
        raise ReportError(f"{path}: not a ceilings.json of roofline-report: {failure}")
    if not isinstance(ceilings, dict) or "groups" not in ceilings:
        raise ReportError(f"{path}: not a ceilings.json of roofline-report (no groups of ceilings)")
    version = ceilings.get("ceilings_version", "1")
    if version not in READABLE_VERSIONS:
        raise ReportError(f"{path}: ceilings version {json.dumps(version)[:20]}, written by roofline "
                          f"{ceilings.get('version', 'of another version')}; this roofline-report reads "
                          f"ceilings version {' and '.join(READABLE_VERSIONS)} only: run the report again "
                          f"with this version")
    try:
        groups = [figures(g) for g in ceilings["groups"]]
    except (KeyError, TypeError, ValueError, AttributeError) as failure:
        raise ReportError(f"{path}: ceilings version {version}, but it cannot be read: "
                          f"{type(failure).__name__} {failure}")
    if not groups:
        raise ReportError(f"{path}: holds no group of ceilings")
    return SavedReport(folder, ceilings, groups)
