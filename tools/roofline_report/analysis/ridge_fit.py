"""The traced roof fitted: a build's roof and each level's bandwidth from
the intensity sweep's points, and each level's ridge with its interval.

The model of a point of intensity I at a level is min(roof, bandwidth x I),
one roof for the build and one bandwidth per level, fitted in log space
(a rate's error is a share of it, not an amount). For a given roof, each
level's points, by intensity, split into a bandwidth-bound part and a
roof-bound part where the model fits them best; the level's bandwidth is
the median of rate / intensity over its bandwidth-bound part, and the roof
the median of the rates of every point the model then puts clearly on the
roof (CLEAR). The two steps
alternate until the split holds. Medians, not means or maxima: one point
far above or below the rest moves neither figure. The ridge of a level is
roof / bandwidth, in FLOP per byte.

The interval comes from the rounds: the fit is made again on many
resamples, each taking for every point one of its agreeing rounds at
random (a bootstrap over rounds), and the interval is the 5th to 95th
percentile of what those fits give."""

import math
import random
import statistics
from typing import Dict, List, NamedTuple, Optional, Sequence, Tuple

RESAMPLES = 64
PERCENTILES = (0.05, 0.95)
ITERATIONS = 12
# A point counts for the roof only where the level's bandwidth line passes
# above it by more than this (in log space, 5 %): a point near the ridge, or
# the highest point of a line that never bends, fits the bandwidth as well,
# and would make a roof of a single point.
CLEAR = math.log(1.05)

FIT_RULE = ("min(roof, bandwidth x intensity) fitted in log space to the build's sweep points at every size of "
            "every level: one roof for the build, the median rate of the points the fit puts on the roof (never a "
            "single maximum), and per level the median of rate / intensity over the points it puts below the "
            "ridge; the ridge is roof / bandwidth; the intervals are the 5th to 95th percentile of the fit made "
            f"again on {RESAMPLES} resamples of the points' agreeing rounds")


class Point(NamedTuple):
    level: str
    intensity: float
    gflops: float


class Fit(NamedTuple):
    roof: Optional[float]                       # None when no point lies on the roof
    bandwidth: Dict[str, Optional[float]]       # per level; None when every point of it lies on the roof
    ridge: Dict[str, Optional[float]]           # roof / bandwidth, FLOP per byte
    roof_bound: Dict[str, int]                  # per level, how many of its points lie on the roof


def _split_cost(logs: Sequence[Tuple[float, float]], k: int, log_roof: Optional[float]) -> Tuple[float, Optional[float]]:
    """The squared log error of a level's points (log intensity, log rate,
    by intensity) when the first k are bandwidth-bound, and the level's log
    bandwidth then."""
    log_bw = statistics.median(y - x for x, y in logs[:k]) if k else None
    cost = 0.0
    for x, y in logs:
        candidates = [v for v in (log_roof, None if log_bw is None else log_bw + x) if v is not None]
        model = min(candidates) if candidates else y
        cost += (y - model) ** 2
    return cost, log_bw


def fit(points: Sequence[Point]) -> Fit:
    """The model fitted to one build's points (rates above 0 only)."""
    by_level: Dict[str, List[Tuple[float, float]]] = {}
    for p in sorted(points, key=lambda p: p.intensity):
        if p.gflops and p.gflops > 0 and p.intensity > 0:
            by_level.setdefault(p.level, []).append((math.log(p.intensity), math.log(p.gflops)))
    if not by_level:
        return Fit(None, {}, {}, {})
    # Start from the rates of each level's highest intensity: the points
    # most likely to lie on the roof.
    log_roof = statistics.median(logs[-1][1] for logs in by_level.values())
    splits: Dict[str, int] = {}
    for _ in range(ITERATIONS):
        new_splits, log_bws = {}, {}
        for level, logs in by_level.items():
            best = None
            for k in range(len(logs) + 1):
                cost, log_bw = _split_cost(logs, k, log_roof)
                # A tie goes to more bandwidth-bound points: the roof is only
                # claimed by points the bandwidth line cannot explain.
                if best is None or cost <= best[0] + 1e-12:
                    best = (cost, k, log_bw)
            new_splits[level], log_bws[level] = best[1], best[2]
        on_roof = [y for level, logs in by_level.items() for x, y in logs
                   if log_bws[level] is None or log_bws[level] + x > log_roof + CLEAR]
        new_roof = statistics.median(on_roof) if on_roof else None
        if new_splits == splits and new_roof == log_roof:
            break
        splits, log_roof = new_splits, new_roof
        if log_roof is None:
            break
    roof = math.exp(log_roof) if log_roof is not None else None
    bandwidth = {level: math.exp(v) if v is not None else None for level, v in log_bws.items()}
    ridge = {level: roof / bw if roof and bw else None for level, bw in bandwidth.items()}
    on_roof = {level: sum(1 for x, _ in logs if roof is not None and (
        bandwidth.get(level) is None or math.log(bandwidth[level]) + x > math.log(roof) + CLEAR))
        for level, logs in by_level.items()}
    return Fit(roof, bandwidth, ridge, on_roof)


def _percentiles(values: Sequence[float]) -> Optional[List[float]]:
    if not values:
        return None
    ordered = sorted(values)
    pick = [ordered[min(len(ordered) - 1, max(0, round(q * (len(ordered) - 1))))] for q in PERCENTILES]
    return pick


class Interval(NamedTuple):
    roof: Optional[List[float]]
    bandwidth: Dict[str, Optional[List[float]]]
    ridge: Dict[str, Optional[List[float]]]


def bootstrap(points: Sequence[Tuple[str, float, Sequence[float]]], seed: int = 1) -> Tuple[Fit, Interval]:
    """The fit of the points' figures and its interval over their rounds:
    each point as (level, intensity, the figures of its agreeing rounds),
    the fit itself made on their medians."""
    central = fit([Point(level, i, statistics.median(r)) for level, i, r in points if r])
    if all(len(r) < 2 for _, _, r in points):
        # One round each: nothing to resample, no interval.
        return central, Interval(None, {level: None for level in central.bandwidth},
                                 {level: None for level in central.ridge})
    rng = random.Random(seed)
    roofs, bws, ridges = [], {}, {}
    for _ in range(RESAMPLES):
        one = fit([Point(level, i, rng.choice(r)) for level, i, r in points if r])
        if one.roof:
            roofs.append(one.roof)
        for level, value in one.bandwidth.items():
            if value:
                bws.setdefault(level, []).append(value)
        for level, value in one.ridge.items():
            if value:
                ridges.setdefault(level, []).append(value)
    return central, Interval(_percentiles(roofs) if central.roof else None,
                             {level: _percentiles(bws.get(level, [])) if central.bandwidth.get(level) else None
                              for level in central.bandwidth},
                             {level: _percentiles(ridges.get(level, [])) if central.ridge.get(level) else None
                              for level in central.ridge})


def spread_of(value: Optional[float], interval: Optional[Sequence[float]]) -> Optional[float]:
    """Half an interval's width over its figure."""
    if not value or not interval:
        return None
    return (interval[1] - interval[0]) / 2 / value
