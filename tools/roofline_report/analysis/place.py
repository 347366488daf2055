"""Placing a user's points against a saved report's ceilings: for each,
what the measured ceilings allow at its intensity, which ceiling binds,
and how far below (or above) it the point lies."""

from typing import Dict, List, Optional, Sequence

from ..formats.points import Point, PointsError
from ..formats.saved_report import Figures, SavedReport

# At the ridge the roof and the level's diagonal meet; a point there (to
# this relative precision, against rounding in flops / bytes) is counted as
# bound by compute, as every point to the ridge's right is.
RIDGE_TOLERANCE = 1e-9

ABOVE_NOTE = "above the measured roof: check its FLOPs and bytes (and the level they were counted against)"


def bound_at(figures: Figures, level: str, intensity: float) -> dict:
    """What the group's ceilings allow at an intensity with bytes counted
    against `level`: the lower of the roof and that level's bandwidth times
    the intensity, which of the two it is, and the build that set it."""
    bandwidth = figures.bandwidth[level]
    diagonal = bandwidth.gbytes_per_s * intensity
    roof = figures.roof
    if roof is not None and diagonal >= roof.gflops * (1 - RIDGE_TOLERANCE):
        return {"bound_gflops": roof.gflops, "binding": "compute", "ceiling_build": roof.build}
    return {"bound_gflops": diagonal, "binding": level, "ceiling_build": bandwidth.build}


def group_for(report: SavedReport, threads: int) -> Optional[Figures]:
    """One thread: the one-thread group; more: the report's all-core group
    (its largest team), where it has one."""
    if threads == 1:
        return next((g for g in report.groups if g.threads == 1), None)
    teams = [g for g in report.groups if g.threads > 1]
    return max(teams, key=lambda g: g.threads) if teams else None


def place_point(point: Point, report: SavedReport, points_file: str) -> dict:
    """One point's row of placed.json, or PointsError where the report
    has no ceiling to place it against."""
    where = f"{points_file} {point.where}"
    figures = group_for(report, point.threads)
    if figures is None:
        if point.threads == 1:
            raise PointsError(f"{where}: threads is 1, and the report {report.folder} has no one-thread group")
        raise PointsError(f"{where}: threads is {point.threads}, and the report {report.folder} has only the "
                          f"one-thread group; make the report with --threads all to place it")
    if point.level not in figures.bandwidth:
        raise PointsError(f"{where}: level is {point.level}, and the report's {figures.threads}-thread group "
                          f"has no {point.level} bandwidth ceiling"
                          + ("" if figures.levels_known else " (its programs reported no cache sizes)"))
    if figures.roof is None:
        raise PointsError(f"{where}: the report's {figures.threads}-thread group has no compute ceiling")
    intensity = point.intensity
    row = {"name": point.name, "intensity": intensity, "gflops": point.gflops}
    row.update(bound_at(figures, point.level, intensity))
    row["fraction"] = point.gflops / row["bound_gflops"]
    row["headroom"] = row["bound_gflops"] / point.gflops
    row.update({"level": point.level, "threads": point.threads, "group_threads": figures.threads,
                "flops": point.flops, "bytes": point.bytes, "seconds": point.seconds, "count": point.count,
                "above_roof": row["fraction"] > 1})
    if row["above_roof"]:
        row["note"] = ABOVE_NOTE
    return row


def place_all(points: Sequence[Point], report: SavedReport, points_file: str) -> List[dict]:
    rows = [place_point(p, report, points_file) for p in points]
    for number, row in enumerate(rows, start=1):
        row["number"] = number
    return rows


def placed_document(rows: Sequence[dict], report: SavedReport, points_file: str) -> Dict:
    return {"report": str(report.folder), "points_file": points_file, "machine": report.machine_text(),
            "date": report.date(),
            "rule": "bound_gflops is the lower of the roof (the group's highest compute ceiling) and the level's "
                    "bandwidth ceiling times the intensity; at the ridge itself, compute binds",
            "points": list(rows)}
