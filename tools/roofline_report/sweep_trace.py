"""The traced roof: the intensity sweep's points per build and memory
level, the model each level's measured ceilings give for them, and the
empirical ridge of each level."""

from typing import Dict, List, Optional, Sequence

from .ceilings import EITHER_BOUND, is_bound
from .levels import level_of, memory_levels, true_intensity, working_set_bytes
from .sweep_plan import UNKNOWN_PLACES

# A level's empirical ridge is the lowest intensity whose point reaches this
# share of the roof.
RIDGE_SHARE = 0.9
ROOF_RULE = ("the higher of the build's compute ceiling (the best GFLOP/s of its compute-bound kernels at a "
             "cache-sized working set, as in the ceilings above) and the best of its own sweep points: the "
             "sweep's high-intensity kernels are bound by the same arithmetic, and where they beat the "
             "compute-bound kernels a roof below them would put every ridge too low")
RIDGE_RULE = (f"the lowest intensity whose point reaches {RIDGE_SHARE:g} times the roof; null when none does")
MODEL_RULE = "min(roof, the level's bandwidth ceiling x intensity)"


def sweep_results(doc: dict) -> List[dict]:
    """The results of the intensity sweep's kernels in a document (none
    without --sweep), by intensity."""
    return sorted((r for r in doc["results"] if is_bound(r, EITHER_BOUND)), key=true_intensity)


def empirical_ridge(points: Sequence[dict], roof: Optional[float]) -> Optional[float]:
    """The lowest flops_per_byte whose gflops reaches RIDGE_SHARE x roof, or
    None when none does or the roof is unknown."""
    if not roof:
        return None
    reached = [p["flops_per_byte"] for p in points if (p.get("gflops") or 0) >= RIDGE_SHARE * roof]
    return min(reached, default=None)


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


def trace(docs: Sequence[dict], group: dict, left_out: Optional[Sequence[dict]] = None) -> dict:
    """The traced roof of one thread count's runs: per build, its roof and,
    per level swept, the size, the points, the model's figure beside each
    point, and the empirical ridge (null when no point reaches
    RIDGE_SHARE of the roof). A level whose sweep the run left out (in
    `left_out`: build, threads, n, reason) has no points and says why."""
    threads = group["threads"]
    mine = [d for d in docs if d["run"]["threads"] == threads and sweep_results(d)]
    out = {"ridge_share": RIDGE_SHARE, "roof_rule": ROOF_RULE, "ridge_rule": RIDGE_RULE, "model_rule": MODEL_RULE,
           "builds": []}
    if not mine:
        return out
    levels = memory_levels(mine[0]["machine"], threads)
    order = [level.name for level in levels] if levels is not None else list(UNKNOWN_PLACES)
    smallest, largest = min(d["run"]["n"] for d in mine), max(d["run"]["n"] for d in mine)
    # Each run's sweep results and its level, smallest size first; a size
    # between two bands counts for no level.
    placed = []
    for doc in sorted(mine, key=lambda d: d["run"]["n"]):
        results = sweep_results(doc)
        where = _place(doc, results[0], levels, smallest, largest)
        if where is not None:
            placed.append((doc, results, where))
    ceilings = {c["build"]: c["gflops"] for c in group["compute"]}
    best_points: Dict[str, float] = {}
    for doc, results, _ in placed:
        build = doc["profile"]["name"]
        best_points[build] = max([best_points.get(build, 0.0)] + [r.get("gflops_best") or 0.0 for r in results])
    roofs = {build: max(ceilings.get(build) or 0.0, best_points.get(build, 0.0)) or None
             for build in set(ceilings) | set(best_points)}
    rates = {b["level"]: b["gbytes_per_s"] for b in group["bandwidth"] if b["gbytes_per_s"]}
    if levels is None and group["bandwidth"]:
        # Without levels the one bandwidth figure is the best of all sizes:
        # it is the model of the smallest arrays, not of the largest.
        rates = {UNKNOWN_PLACES[0]: group["bandwidth"][0]["gbytes_per_s"]}
    per_build: Dict[str, Dict[str, dict]] = {}
    for doc, results, where in placed:
        build = doc["profile"]["name"]
        if where in per_build.get(build, {}):
            continue  # a second size of a level: the first one counts
        roof = roofs.get(build)
        points = []
        for result in results:
            intensity = true_intensity(result)
            model = model_gflops(roof, rates.get(where), intensity)
            points.append({"kernel": result["kernel"], "label": result["label"],
                           "flops_per_element": result["flops_per_element"], "flops_per_byte": intensity,
                           "gflops": result.get("gflops_best"), "model_gflops": model,
                           "cv": result.get("cv"), "noisy": bool(result.get("noisy"))})
        rate = rates.get(where)
        ratios = [p["gflops"] / p["model_gflops"] for p in points if p["gflops"] and p["model_gflops"]] if rate else []
        per_build.setdefault(build, {})[where] = {
            "level": where, "n": doc["run"]["n"], "bytes_per_array": doc["run"]["bytes_per_array"],
            "working_set_bytes": working_set_bytes(doc, results[0]), "bandwidth_gbytes_per_s": rate,
            "points": points, "ridge_intensity": empirical_ridge(points, roof),
            "model_ridge_intensity": roof / rate if roof and rate else None,
            "measured_over_model": [min(ratios), max(ratios)] if ratios else None}
    for skipped in left_out or ():
        where = level_of(8 * skipped["n"], levels) if levels is not None and skipped["threads"] == threads else None
        if where is not None and where not in per_build.get(skipped["build"], {}):
            per_build.setdefault(skipped["build"], {})[where] = {
                "level": where, "n": skipped["n"], "bytes_per_array": 8 * skipped["n"],
                "working_set_bytes": 8 * skipped["n"], "bandwidth_gbytes_per_s": rates.get(where), "points": [],
                "ridge_intensity": None, "model_ridge_intensity": None, "measured_over_model": None,
                "note": skipped["reason"]}
    for build, places in per_build.items():
        best = max((p["gflops"] or 0 for place in places.values() for p in place["points"]), default=None)
        out["builds"].append({"build": build, "roof_gflops": roofs.get(build),
                              "compute_ceiling_gflops": ceilings.get(build), "best_sweep_gflops": best,
                              "levels": [places[name] for name in order if name in places]})
    return out


def ridge_text(value: Optional[float]) -> str:
    if value is None:
        return "none"
    return f"1/{round(1 / value)}" if value < 1 else f"{value:g}"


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
    heading = (f"Traced roof, {group['threads']} thread{'s' if group['threads'] != 1 else ''} (the ridge per "
               f"level: the lowest FLOP/B whose sweep point reaches {RIDGE_SHARE:g} x the roof, the higher of the "
               f"build's compute ceiling and its best sweep point):")
    rows = [["build", "roof GFLOP/s"] + [f"{name} ridge" for name in order] + [f"{last} measured / model"]]
    for entry in entries:
        places = {place["level"]: place for place in entry["levels"]}
        ratio = (places.get(last) or {}).get("measured_over_model")
        rows.append([entry["build"], f"{entry['roof_gflops']:.1f}" if entry["roof_gflops"] else "-"] +
                    [ridge_text(places[name]["ridge_intensity"]) if places.get(name, {}).get("points") else "not swept"
                     for name in order] +
                    [f"{ratio[0]:.2f} to {ratio[1]:.2f}" if ratio else "-"])
    notes = [f"{entry['build']}, {place['level']}: {place['note']}" for entry in entries
             for place in entry["levels"] if place.get("note")]
    return [[heading]] + rows + [[note] for note in notes]
