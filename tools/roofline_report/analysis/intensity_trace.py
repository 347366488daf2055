"""The traced roof: the intensity sweep's points per build and memory
level (at every size it ran in the level's band), the model each level's
measured ceilings give for them, and the roof, bandwidths and ridges
fitted to them with their intervals (ridge_fit.py)."""

from typing import Dict, List, Optional, Sequence, Set, Tuple

from .ceilings import is_bound
from ..formats.document import EITHER_BOUND
from .levels import level_of, memory_levels, true_intensity, working_set_bytes
from .ridge_fit import FIT_RULE, bootstrap, spread_of
from .rounds import spread_text
from .intensity_plan import UNKNOWN_PLACES

ROOF_RULE = ("fitted to the build's sweep points: the median rate of the points that the model "
             "min(roof, bandwidth x intensity) puts on the roof, never a single maximum")
RIDGE_RULE = "roof / the level's fitted bandwidth, in FLOP/B, with the 5th to 95th percentile over resampled rounds"
MODEL_RULE = "min(roof, the level's bandwidth ceiling x intensity)"


def sweep_results(doc: dict) -> List[dict]:
    """The results of the intensity sweep's kernels in a document (none
    without --sweep), by intensity."""
    return sorted((r for r in doc["results"] if is_bound(r, EITHER_BOUND)), key=true_intensity)


def agreeing_rounds(result: dict) -> List[float]:
    """The GFLOP/s of a point's agreeing rounds (rounds.py), at its
    build's clock where the point's figure is, or its one figure."""
    rounds = result.get("rounds")
    if rounds:
        figures = rounds.get("gflops_at_clock") or rounds["gflops_best"]
        return [figures[i] for i in rounds["kept"]]
    return [result["gflops_best"]] if result.get("gflops_best") else []


def model_gflops(roof: Optional[float], bandwidth: Optional[float], intensity: float) -> Optional[float]:
    """What a level's ceilings let a kernel of that intensity reach."""
    if not bandwidth:
        return roof
    return min(roof, bandwidth * intensity) if roof else bandwidth * intensity


def _place(doc: dict, result: dict, levels, smallest: int, largest: int) -> Optional[str]:
    if levels is None:
        n = doc["run"]["n"]
        return UNKNOWN_PLACES[0] if n == smallest else UNKNOWN_PLACES[1] if n == largest else None
    return level_of(working_set_bytes(doc, result), levels)


CACHE_SERVED_REASON = ("left out: the memory-bound kernels of this run, whose working set is the sweep's, were "
                       "set aside by the DRAM ceiling's rule as partly served by a cache")


def _cache_served_runs(group: dict) -> Set[Tuple[str, int]]:
    """The (build, n) of the runs in DRAM's band whose one-array
    memory-bound results, with the sweep's working set of one array, the
    DRAM ceiling set aside (ceilings.memory_served): their sweep points are
    no DRAM points either."""
    dram = next((c for c in group["bandwidth"] if c["level"] == "DRAM"), None) or {}
    return {(a["build"], a["n"]) for a in dram.get("set_aside") or ()
            if a["working_set_bytes"] == 8 * a["n"]}


def trace(docs: Sequence[dict], group: dict, left_out: Optional[Sequence[dict]] = None) -> dict:
    """The traced roof of one thread count's runs: per build, its fitted
    roof and, per level swept, its first size and points, every size's
    points, the model's figure beside each point, and the fitted bandwidth
    and ridge with their intervals (null where the fit finds none). A level
    whose sweep the run left out (in `left_out`: build, threads, n, reason)
    has no points and says why."""
    threads = group["threads"]
    mine = [d for d in docs if d["run"]["threads"] == threads and sweep_results(d)]
    out = {"roof_rule": ROOF_RULE, "ridge_rule": RIDGE_RULE, "model_rule": MODEL_RULE, "fit_rule": FIT_RULE,
           "builds": []}
    if not mine:
        return out
    levels = memory_levels(mine[0]["machine"], threads)
    order = [level.name for level in levels] if levels is not None else list(UNKNOWN_PLACES)
    smallest, largest = min(d["run"]["n"] for d in mine), max(d["run"]["n"] for d in mine)
    # Each run's sweep results and its level, smallest size first; a size
    # between two bands counts for no level.
    placed, left_out = [], list(left_out or ())
    cached = _cache_served_runs(group)
    for doc in sorted(mine, key=lambda d: d["run"]["n"]):
        results = sweep_results(doc)
        where = _place(doc, results[0], levels, smallest, largest)
        if where == "DRAM" and (doc["profile"]["name"], doc["run"]["n"]) in cached:
            left_out.append({"build": doc["profile"]["name"], "threads": threads, "n": doc["run"]["n"],
                             "reason": CACHE_SERVED_REASON})
        elif where is not None:
            placed.append((doc, results, where))
    ceilings = {c["build"]: c["gflops"] for c in group["compute"]}
    best_points: Dict[str, float] = {}
    for doc, results, _ in placed:
        build = doc["profile"]["name"]
        best_points[build] = max([best_points.get(build, 0.0)] + [r.get("gflops_best") or 0.0 for r in results])
    fits = {}
    for build in dict.fromkeys(doc["profile"]["name"] for doc, _, _ in placed):
        fits[build] = bootstrap([(where, true_intensity(r), agreeing_rounds(r))
                                 for doc, results, where in placed if doc["profile"]["name"] == build
                                 for r in results])
    rates = {b["level"]: b["gbytes_per_s"] for b in group["bandwidth"] if b["gbytes_per_s"]}
    if levels is None and group["bandwidth"]:
        # Without levels the one bandwidth figure is the best of all sizes:
        # it is the model of the smallest arrays, not of the largest.
        rates = {UNKNOWN_PLACES[0]: group["bandwidth"][0]["gbytes_per_s"]}
    per_build: Dict[str, Dict[str, dict]] = {}
    for doc, results, where in placed:
        build = doc["profile"]["name"]
        central, interval = fits[build]
        roof = central.roof
        points = []
        for result in results:
            intensity = true_intensity(result)
            model = model_gflops(roof, rates.get(where), intensity)
            points.append({"kernel": result["kernel"], "label": result["label"],
                           "flops_per_element": result["flops_per_element"], "flops_per_byte": intensity,
                           "gflops": result.get("gflops_best"), "model_gflops": model,
                           "gflops_interval": result.get("gflops_interval"), "spread": result.get("spread"),
                           "cv": result.get("cv"), "noisy": bool(result.get("noisy"))})
        size = {"n": doc["run"]["n"], "bytes_per_array": doc["run"]["bytes_per_array"],
                "working_set_bytes": working_set_bytes(doc, results[0]), "points": points}
        if where in per_build.get(build, {}):
            # A further size of a level: its points join the fit and the list
            # of sizes; the first size's stand for the level in the chart.
            per_build[build][where]["sizes"].append(size)
            continue
        rate = rates.get(where)
        ratios = [p["gflops"] / p["model_gflops"] for p in points if p["gflops"] and p["model_gflops"]] if rate else []
        fitted = central.bandwidth.get(where)
        per_build.setdefault(build, {})[where] = {
            "level": where, "n": doc["run"]["n"], "bytes_per_array": doc["run"]["bytes_per_array"],
            "working_set_bytes": working_set_bytes(doc, results[0]), "bandwidth_gbytes_per_s": rate,
            "points": points, "sizes": [size],
            "ridge_intensity": central.ridge.get(where), "ridge_interval": interval.ridge.get(where),
            "ridge_spread": spread_of(central.ridge.get(where), interval.ridge.get(where)),
            "fitted_bandwidth_gbytes_per_s": fitted, "fitted_bandwidth_interval": interval.bandwidth.get(where),
            "fitted_bandwidth_spread": spread_of(fitted, interval.bandwidth.get(where)),
            "points_on_roof": central.roof_bound.get(where, 0),
            "model_ridge_intensity": roof / rate if roof and rate else None,
            "measured_over_model": [min(ratios), max(ratios)] if ratios else None}
    for skipped in left_out:
        where = level_of(8 * skipped["n"], levels) if levels is not None and skipped["threads"] == threads else None
        if where is not None and skipped.get("sweep_most_flops") and not skipped.get("made_in_first_round"):
            # A sweep cut short above the points its level needs: the level
            # keeps its points and says what was left out.
            if where in per_build.get(skipped["build"], {}):
                per_build[skipped["build"]][where]["note"] = f"the sweep's points {skipped['reason']}"
            continue
        if where is not None and where not in per_build.get(skipped["build"], {}):
            per_build.setdefault(skipped["build"], {})[where] = {
                "level": where, "n": skipped["n"], "bytes_per_array": 8 * skipped["n"],
                "working_set_bytes": 8 * skipped["n"], "bandwidth_gbytes_per_s": rates.get(where), "points": [],
                "sizes": [], "ridge_intensity": None, "ridge_interval": None, "ridge_spread": None,
                "fitted_bandwidth_gbytes_per_s": None, "fitted_bandwidth_interval": None,
                "fitted_bandwidth_spread": None, "points_on_roof": 0, "model_ridge_intensity": None,
                "measured_over_model": None, "note": skipped["reason"]}
    for build, places in per_build.items():
        best = max((p["gflops"] or 0 for place in places.values() for p in place["points"]), default=None)
        central, interval = fits.get(build, (None, None))
        roof = central.roof if central else None
        out["builds"].append({"build": build, "roof_gflops": roof,
                              "roof_interval": interval.roof if interval else None,
                              "roof_spread": spread_of(roof, interval.roof if interval else None),
                              "compute_ceiling_gflops": ceilings.get(build), "best_sweep_gflops": best,
                              "levels": [places[name] for name in order if name in places]})
    return out


def ridge_text(value: Optional[float]) -> str:
    if value is None:
        return "none"
    return f"{value:.2g}" if value < 10 else f"{value:.0f}"


def ridge_cell(place: dict) -> str:
    """A level's fitted ridge with its spread: "0.31 ± 4 %"."""
    value = place.get("ridge_intensity")
    if value is None:
        return "none"
    return f"{ridge_text(value)} {spread_text(place.get('ridge_spread'))}" if place.get("ridge_spread") is not None \
        else ridge_text(value)


def roof_cell(entry: dict) -> str:
    roof = entry.get("roof_gflops")
    if not roof:
        return "-"
    spread = entry.get("roof_spread")
    return f"{roof:.1f} {spread_text(spread)}" if spread is not None else f"{roof:.1f}"


def summary_rows(group: dict) -> List[List[str]]:
    """The summary's lines of one thread count's traced roof: a heading,
    then a table with a row per build, the ridge per level and how the
    DRAM points compare with the model, then a one-cell row for each level
    whose sweep was left out, saying why; nothing when nothing was swept."""
    trace = group.get("intensity_sweep") or {}
    entries = trace.get("builds") or []
    if not entries:
        return []
    order = list(dict.fromkeys(place["level"] for e in entries for place in e["levels"]))
    last = order[-1]
    heading = (f"Traced roof, {group['threads']} thread{'s' if group['threads'] != 1 else ''} (roof and ridges in "
               f"FLOP/B fitted to the sweep's points, min(roof, bandwidth x intensity) in log space; ± half the "
               f"5th to 95th percentile over resampled rounds):")
    rows = [["build", "roof GFLOP/s"] + [f"{name} ridge" for name in order] + [f"{last} measured / model"]]
    for entry in entries:
        places = {place["level"]: place for place in entry["levels"]}
        ratio = (places.get(last) or {}).get("measured_over_model")
        rows.append([entry["build"], roof_cell(entry)] +
                    [ridge_cell(places[name]) if places.get(name, {}).get("points") else "not swept"
                     for name in order] +
                    [f"{ratio[0]:.2f} to {ratio[1]:.2f}" if ratio else "-"])
    notes = [f"{entry['build']}, {place['level']}: {place['note']}" for entry in entries
             for place in entry["levels"] if place.get("note")]
    return [[heading]] + rows + [[note] for note in notes]
