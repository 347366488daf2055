"""How far reports made one after the other agree (--repeat): every ceiling
and ridge of their ceilings.json side by side, with each one's largest
distance from the median of the reports."""

import statistics
from typing import Dict, List, Optional, Sequence, Tuple

# The targets the figures are judged against: a ceiling within 5 % of the
# reports' median, a ridge (a ratio of two fitted figures) within 25 %.
CEILING_TARGET = 0.05
RIDGE_TARGET = 0.25
TARGETS = {"ceiling": CEILING_TARGET, "per cycle": CEILING_TARGET, "ridge": RIDGE_TARGET}


def figures(ceilings: dict) -> Dict[Tuple[str, str], Optional[float]]:
    """Each figure of one report by (kind, name): "ceiling" for bandwidth,
    compute and traced roofs, "ridge" for the traced roof's ridges, "per
    cycle" for the ceilings at their build's clock, per cycle of it and
    core, and "clock" for each build's clock itself, which moves with the
    machine's load and carries every figure that follows it along."""
    out: Dict[Tuple[str, str], Optional[float]] = {}
    for group in ceilings.get("groups", []):
        who = f"{group['threads']} thread{'s' if group['threads'] != 1 else ''}"
        for build, clock in (group.get("clocks_ghz") or {}).items():
            out[("clock", f"{build} clock GHz, {who}")] = clock
        for c in group.get("bandwidth", []):
            if not c.get("band_empty"):
                out[("ceiling", f"{c['level']} GB/s, {who}")] = c.get("gbytes_per_s")
                if c.get("per_cycle"):
                    out[("per cycle", f"{c['level']} B/cycle, {who}")] = c["per_cycle"]
        for c in group.get("compute", []):
            out[("ceiling", f"{c['build']} GFLOP/s, {who}")] = c.get("gflops")
            if c.get("per_cycle"):
                out[("per cycle", f"{c['build']} FLOP/cycle, {who}")] = c["per_cycle"]
        for entry in (group.get("intensity_sweep") or {}).get("builds", []):
            out[("ceiling", f"{entry['build']} traced roof GFLOP/s, {who}")] = entry.get("roof_gflops")
            for place in entry.get("levels", []):
                if place.get("points"):
                    out[("ridge", f"{entry['build']} {place['level']} ridge FLOP/B, {who}")] = \
                        place.get("ridge_intensity")
    return out


def compare(reports: Sequence[dict]) -> List[dict]:
    """Per figure: its value in each report (None where a report has none),
    the median of those it has, and the largest distance from it as a
    share; missing is true where a report lacks the figure."""
    each = [figures(r) for r in reports]
    names = list(dict.fromkeys(k for f in each for k in f))
    rows = []
    for kind, name in names:
        values = [f.get((kind, name)) for f in each]
        present = [v for v in values if isinstance(v, (int, float)) and v > 0]
        if not present:
            continue  # a figure no report has (a level never measured, a ridge never reached)
        median = statistics.median(present) if present else None
        worst = max((abs(v / median - 1) for v in present), default=None) if median else None
        rows.append({"kind": kind, "name": name, "values": values, "median": median, "largest_distance": worst,
                     "missing": len(present) < len(values),
                     "target": TARGETS.get(kind)})
    return rows


def _value(v: Optional[float]) -> str:
    if not isinstance(v, (int, float)):
        return "none"
    return f"{v:.3g}" if v < 10 else f"{v:.1f}"


def table(rows: Sequence[dict], count: int) -> str:
    """The comparison as the tool prints it after the reports."""
    header = ["figure"] + [f"report {i + 1}" for i in range(count)] + ["median", "largest distance"]
    lines = [header]
    for row in rows:
        worst = row["largest_distance"]
        lines.append([row["name"]] + [_value(v) for v in row["values"]] + [_value(row["median"]),
                     "-" if worst is None else f"± {100 * worst:.1f} %" + (" (missing in one)" if row["missing"]
                                                                            else "")])
    widths = [max(len(line[i]) for line in lines) for i in range(len(header))]
    text = [f"Repeatability of {count} reports, one after the other (each figure's largest distance from "
            f"their median):"]
    text += ["  " + "  ".join(c.ljust(w) if i == 0 else c.rjust(w) for i, (c, w) in enumerate(zip(line, widths)))
             for line in lines]
    for kind, what in (("ceiling", "ceilings"), ("per cycle", "ceilings per cycle of their build's clock"),
                       ("ridge", "ridges")):
        target = TARGETS[kind]
        mine = [r for r in rows if r["kind"] == kind]
        within = [r for r in mine if r["largest_distance"] is not None and not r["missing"]
                  and r["largest_distance"] <= target]
        if mine:
            text.append(f"  {what}: {len(within)} of {len(mine)} within ± {100 * target:g} % of the median")
    return "\n".join(text) + "\n"
