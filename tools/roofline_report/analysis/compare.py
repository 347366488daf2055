"""Two saved reports' ceilings side by side: for each thread group, every
level's bandwidth, every build's compute ceiling and the roof's ridge
against each level, with the ratio B/A and whether the difference lies
within either report's noise; what only one report has is listed as such.

The noise of a ceiling is its relative spread as saved_report.spread_of
reads it (the spread over the report's rounds, else twice the CV of the
samples of the run that set it); where a report gives neither, NOISE_FALLBACK.
A difference is within noise when |B/A - 1| is at most the larger of the
two ceilings' noise. A ridge's noise is the sum of its two ceilings'."""

from typing import Dict, List, Optional, Tuple

from ..formats.saved_report import Figures, SavedReport
from ..units import threads_text

NOISE_FALLBACK = 0.05


def _noise(spread: Optional[float]) -> float:
    return NOISE_FALLBACK if spread is None else spread


def _ceilings(figures: Figures) -> Dict[str, Tuple[float, float, str]]:
    """A group's ceilings by row name: (value, relative noise, unit)."""
    rows = {}
    for level, bandwidth in figures.bandwidth.items():
        rows[f"{level} bandwidth"] = (bandwidth.gbytes_per_s, _noise(bandwidth.spread), "GB/s")
    for build, compute in figures.compute.items():
        rows[f"{build} compute"] = (compute.gflops, _noise(compute.spread), "GFLOP/s")
    if figures.roof is not None:
        for level, bandwidth in figures.bandwidth.items():
            rows[f"ridge against {level}"] = (figures.roof.gflops / bandwidth.gbytes_per_s,
                                              _noise(figures.roof.spread) + _noise(bandwidth.spread), "FLOP/B")
    return rows


def compare(a: SavedReport, b: SavedReport) -> dict:
    """The rows of compare.json and what each report alone has."""
    groups_a = {g.threads: g for g in a.groups}
    groups_b = {g.threads: g for g in b.groups}
    rows: List[dict] = []
    for threads in sorted(set(groups_a) | set(groups_b)):
        ceilings_a = _ceilings(groups_a[threads]) if threads in groups_a else {}
        ceilings_b = _ceilings(groups_b[threads]) if threads in groups_b else {}
        for name in list(ceilings_a) + [n for n in ceilings_b if n not in ceilings_a]:
            row = {"ceiling": f"{threads_text(threads)}: {name}", "threads": threads,
                   "unit": (ceilings_a.get(name) or ceilings_b.get(name))[2], "a": None, "b": None,
                   "ratio": None, "within_noise": None}
            if name in ceilings_a:
                row["a"] = ceilings_a[name][0]
            if name in ceilings_b:
                row["b"] = ceilings_b[name][0]
            if name in ceilings_a and name in ceilings_b:
                row["ratio"] = row["b"] / row["a"]
                row["noise"] = max(ceilings_a[name][1], ceilings_b[name][1])
                row["within_noise"] = abs(row["ratio"] - 1) <= row["noise"]
            else:
                row["only_in"] = "A" if name in ceilings_a else "B"
            rows.append(row)
    builds_a = {c for g in a.groups for c in g.compute}
    builds_b = {c for g in b.groups for c in g.compute}
    return {"rows": rows,
            "groups_only_in_a": sorted(set(groups_a) - set(groups_b)),
            "groups_only_in_b": sorted(set(groups_b) - set(groups_a)),
            "builds_only_in_a": sorted(builds_a - builds_b),
            "builds_only_in_b": sorted(builds_b - builds_a),
            "common_groups": sorted(set(groups_a) & set(groups_b))}


def document(a: SavedReport, b: SavedReport, result: dict) -> dict:
    return {"a": {"report": str(a.folder), "machine": a.description(), "date": a.date()},
            "b": {"report": str(b.folder), "machine": b.description(), "date": b.date()},
            "noise_rule": f"within_noise: |ratio - 1| is at most the larger of the two ceilings' relative "
                          f"spread (over the report's rounds where ceilings.json gives it, else twice the CV of "
                          f"the samples of the run that set it, else {NOISE_FALLBACK:g}); a ridge's spread is the "
                          f"sum of its two ceilings'",
            **result}
