"""The machine's ceilings, each with the measurement it came from."""

from typing import Dict, List, NamedTuple, Optional, Sequence, Tuple

from ..formats.document import COMPUTE_BOUND, MEMORY_BOUND
from .rounds import at_clocks
from .levels import (CLEAR_OF_LEVEL_BELOW, FILL_OF_LEVEL, band_is_empty, level_of, memory_levels, true_intensity,
                     working_set_bytes, Level)
from ..units import exact_bytes, format_bytes, threads_text


def is_bound(result: dict, bound: str) -> bool:
    return result.get("bound") == bound


def kernels_of(docs: Sequence[dict], bound: str) -> List[str]:
    """The kernels of that bound the documents hold, in the programs' order."""
    return list(dict.fromkeys(r["kernel"] for d in docs for r in d["results"] if is_bound(r, bound)))


def ceiling_kernels(docs: Sequence[dict]) -> List[str]:
    """The memory- and compute-bound kernels, in the programs' order: those
    the ceilings, the roofline and the bandwidth charts show."""
    return list(dict.fromkeys(r["kernel"] for d in docs for r in d["results"]
                              if is_bound(r, MEMORY_BOUND) or is_bound(r, COMPUTE_BOUND)))


class Entry(NamedTuple):
    doc: dict
    result: dict
    working_set: int
    level: Optional[str]  # None when the cache sizes are unknown or it lies between two bands


def entries_of(docs: Sequence[dict], threads: int) -> List[Entry]:
    """Every result of the runs with `threads` threads, with its working set
    and the level whose band holds it."""
    entries = []
    for doc in docs:
        if doc["run"]["threads"] != threads:
            continue
        levels = memory_levels(doc["machine"], threads)
        for result in doc["results"]:
            ws = working_set_bytes(doc, result)
            entries.append(Entry(doc, result, ws, level_of(ws, levels) if levels else None))
    return entries


def _evidence(entry: Entry, figure: str) -> dict:
    run = entry.doc["run"]
    return {
        "build": entry.doc["profile"]["name"],
        "label": entry.result["label"],
        "kernel": entry.result["kernel"],
        "threads": run["threads"],
        "n": run["n"],
        "bytes_per_array": run["bytes_per_array"],
        "working_set_bytes": entry.working_set,
        "figure": figure,
        "value": entry.result[figure],
        "noisy": entry.result.get("noisy"),
        # From the point's rounds (rounds.py): the agreeing rounds' lowest
        # and highest figure, half their range over the figure, and each
        # round's figure.
        "interval": entry.result.get(figure.replace("_best", "_interval")),
        "spread": entry.result.get("spread"),
        "rounds": (entry.result.get("rounds") or {}).get("gflops_best"),
        **details(entry.doc, entry.result),
    }


def details(doc: dict, result: dict) -> dict:
    """The figures a chart shows beside a point or ceiling, from one result."""
    return {
        "cv": result.get("cv"),
        "calls_per_sample": result.get("calls_per_sample"),
        "gflops": result.get("gflops_best"),
        "gbytes_per_s": result.get("gbytes_per_s_best"),
        "flops_per_cycle": result.get("flops_per_cycle"),
        # The clock its figures are at: its build's in this report where
        # they follow the clock (rounds.py), else its run's own.
        "clock_ghz": (result.get("rounds") or {}).get("at_clock_ghz") or run_clock_ghz(doc),
        "held_up_retaken": result.get("held_up_retaken"),
    }


def run_clock_ghz(doc: dict) -> Optional[float]:
    """The clock a run's per-cycle figures use: the one measured on the
    team right after the build's compute kernel when the program reports
    it, else the machine's one-thread clock."""
    loaded = doc["run"].get("clock_ghz_loaded")
    return loaded if isinstance(loaded, (int, float)) else doc["machine"].get("clock_ghz")


def _spread(best: Optional[Entry], unit: str) -> dict:
    """A ceiling's spread over the rounds of the point it comes from
    (rounds.py): half the agreeing rounds' range over the figure, and their
    lowest and highest figure; None for a point of one round."""
    result = best.result if best else {}
    return {"spread": result.get("spread"), f"interval_{unit}": result.get(f"{unit}_interval")}


def _at_clock(best: Optional[Entry], figure: str) -> dict:
    """The clock a ceiling's figure is at (rounds.py: its build's in this
    report, where its point's rate follows the core's clock) and the figure
    per cycle of it and per core; both None where the figure counts as
    measured (from a shared cache or DRAM, a point of one round, a run
    without a clock)."""
    clock = (best.result.get("rounds") or {}).get("at_clock_ghz") if best else None
    cycles = clock * best.doc["run"]["threads"] if clock else None
    return {"at_clock_ghz": clock, "per_cycle": best.result[figure] / cycles if cycles else None}


def best_entry(entries: Sequence[Entry], figure: str) -> Optional[Entry]:
    """The entry with the highest numeric `figure`, or None when none has one."""
    usable = [e for e in entries if isinstance(e.result.get(figure), (int, float))]
    return max(usable, key=lambda e: e.result[figure]) if usable else None


def _level_description(level: Level, threads: int) -> dict:
    description = {"name": level.name, "above_bytes": level.lower, "up_to_bytes": level.upper,
                   "band_empty": band_is_empty(level)}
    if level.cache is not None:
        used = min(threads, level.instances)
        description["cache"] = dict(level.cache)
        description["capacity_rule"] = (
            f"{exact_bytes(level.cache['size_bytes'])} x {used} "
            f"(one cache per thread, {level.instances} such cache{'s' if level.instances != 1 else ''} "
            f"on the machine)" if used > 1 else
            f"{exact_bytes(level.cache['size_bytes'])}, the whole cache for "
            f"{'the one thread' if threads == 1 else 'the team'}")
    return description


# A result in the DRAM band more than this many times its kernel's best at
# the band's largest arrays was still partly served by a cache: just past
# the last-level cache that cache still holds part of the working set, and a
# team on a virtual machine may spread over more last-level caches than the
# guest is told of. Such results are set aside, so that the DRAM ceiling is
# memory's. One kernel's rate at DRAM sizes moves between the rounds of a
# report on a shared host (docs/performance.md); the ratio is beyond most
# of that, though a badly disturbed machine can still reach it, and the
# note says so.
CACHED_RATIO = 1.5


def _gbytes(entry: Entry) -> Optional[float]:
    rate = entry.result.get("gbytes_per_s_best")
    return rate if isinstance(rate, (int, float)) else None


def memory_served(band: Sequence[Entry]) -> Tuple[List[Entry], List[Entry]]:
    """The DRAM band's results split into those memory served and those set
    aside: more than CACHED_RATIO times the best rate of the same kernel,
    over the builds, at the band's largest arrays with a rate; a kernel not
    measured there is held to the best of any kernel there. Results without
    a rate are kept (they set no ceiling)."""
    rated = [e for e in band if _gbytes(e) is not None]
    if not rated:
        return list(band), []
    largest = max(e.doc["run"]["n"] for e in rated)
    reference: Dict[str, float] = {}
    for e in rated:
        if e.doc["run"]["n"] == largest:
            reference[e.result["label"]] = max(reference.get(e.result["label"], 0.0), _gbytes(e))
    fallback = max(reference.values())
    kept, aside = [], []
    for e in band:
        rate = _gbytes(e)
        own = reference.get(e.result["label"], fallback)
        (aside if rate is not None and rate > CACHED_RATIO * own else kept).append(e)
    return kept, aside


def _check_dram(ceiling: dict, kept: Sequence[Entry], aside: Sequence[Entry]):
    """Sets beside the DRAM ceiling the best rate at the band's largest
    arrays, and the number of results set aside (memory_served), with a
    note when there are any."""
    rated = [e for e in kept if _gbytes(e) is not None]
    if not rated:
        return
    largest = max(e.doc["run"]["n"] for e in rated)
    best = best_entry([e for e in rated if e.doc["run"]["n"] == largest], "gbytes_per_s_best")
    if best is None:
        return
    ceiling["at_largest_arrays"] = _evidence(best, "gbytes_per_s_best")
    ceiling["set_aside_results"] = len(aside)
    ceiling["set_aside"] = [{"build": e.doc["profile"]["name"], "label": e.result["label"], "n": e.doc["run"]["n"],
                             "working_set_bytes": e.working_set, "gbytes_per_s": _gbytes(e)} for e in aside]
    if aside:
        fastest = max(aside, key=_gbytes)
        ceiling["note"] = (f"{len(aside)} result{'s' if len(aside) != 1 else ''} of this band set aside, each more "
                           f"than {CACHED_RATIO:g} times its kernel's best at the largest arrays "
                           f"({format_bytes(best.doc['run']['bytes_per_array'])} each), the fastest "
                           f"{_gbytes(fastest):.1f} GB/s ({fastest.result['label']}, {fastest.doc['profile']['name']}, "
                           f"a {format_bytes(fastest.working_set)} working set): a cache still served part of such a "
                           f"working set (the machine may hold more cache than it reports), or the largest arrays "
                           f"ran while the machine was disturbed")


def group_ceilings(threads: int, docs: Sequence[dict]) -> dict:
    """The ceilings of the runs with one thread count."""
    entries = entries_of(docs, threads)
    levels = memory_levels(docs[0]["machine"], threads)
    memory = [e for e in entries if is_bound(e.result, MEMORY_BOUND)]
    compute = [e for e in entries if is_bound(e.result, COMPUTE_BOUND)]
    group = {"threads": threads, "levels_known": levels is not None,
             # The clock each build's figures that follow the clock are at
             # (rounds.py), for the builds that have such figures.
             "clocks_ghz": at_clocks(docs), "results": len(entries),
             "noisy_results": sum(1 for e in entries if e.result.get("noisy")),
             "bandwidth_kernels": list(dict.fromkeys(e.result["label"] for e in memory))}
    bandwidth = []
    if levels is not None:
        group["levels"] = [_level_description(level, threads) for level in levels]
        in_memory, aside = memory_served([e for e in memory if e.level == "DRAM"])
        for index, level in enumerate(levels):
            served = in_memory if level.upper is None else [e for e in memory if e.level == level.name]
            best = best_entry(served, "gbytes_per_s_best")
            ceiling = {"level": level.name, "overall": False,
                       "gbytes_per_s": best.result["gbytes_per_s_best"] if best else None,
                       **_spread(best, "gbytes_per_s"), **_at_clock(best, "gbytes_per_s_best"),
                       "sizes_in_band": len({e.doc["run"]["n"] for e in served}),
                       "band_empty": band_is_empty(level),
                       "evidence": _evidence(best, "gbytes_per_s_best") if best else None}
            below = max(levels[:index], key=lambda l: l.capacity, default=None)
            if ceiling["band_empty"] and below is None:
                ceiling["note"] = "band empty: the programs reported this cache as holding nothing"
            elif ceiling["band_empty"]:
                ceiling["note"] = (f"band empty: {100 * FILL_OF_LEVEL:g} % of this cache "
                                   f"({format_bytes(level.capacity)} for {threads_text(threads)}) is no more than "
                                   f"{CLEAR_OF_LEVEL_BELOW} times the {format_bytes(below.capacity)} of {below.name}, "
                                   f"so no working set is "
                                   f"served by it rather than by {below.name}; no ceiling")
            elif best is None:
                ceiling["note"] = "no working set of a memory-bound kernel in this band was measured"
            bandwidth.append(ceiling)
        _check_dram(bandwidth[-1], in_memory, aside)
        cache_resident = [e for e in compute if e.level not in (None, "DRAM")]
        compute_note = "best GFLOP/s of the compute-bound kernels at working sets in a cache's band"
    else:
        group["levels"] = []
        group["note"] = ("cache levels unknown: the programs reported no cache sizes (empty machine.caches), "
                         "so no bandwidth ceiling per level is given; the one bandwidth figure is the overall "
                         "best of all sizes, labelled as such, and the compute ceilings are taken over all sizes")
        best = best_entry(memory, "gbytes_per_s_best")
        if best is not None:
            bandwidth.append({"level": "all sizes", "overall": True,
                              "gbytes_per_s": best.result["gbytes_per_s_best"], **_spread(best, "gbytes_per_s"),
                              **_at_clock(best, "gbytes_per_s_best"),
                              "sizes_in_band": len({e.doc["run"]["n"] for e in memory}),
                              "evidence": _evidence(best, "gbytes_per_s_best")})
        cache_resident = compute
        compute_note = "best GFLOP/s of the compute-bound kernels at all sizes (cache residency unknown)"
    group["bandwidth"] = bandwidth

    builds = []
    for entry in entries:
        name = entry.doc["profile"]["name"]
        if name not in builds:
            builds.append(name)
    ceilings = []
    for name in builds:
        best = best_entry([e for e in cache_resident if e.doc["profile"]["name"] == name], "gflops_best")
        if best is not None:
            ceilings.append({"build": name, "gflops": best.result["gflops_best"], **_spread(best, "gflops"),
                             **_at_clock(best, "gflops_best"), "evidence": _evidence(best, "gflops_best")})
    group["compute"] = ceilings
    # The highest compute ceiling is the machine's roof: what its widest
    # build reached.
    top = max(ceilings, key=lambda c: c["gflops"], default=None)
    for ceiling in ceilings:
        ceiling["machine_roof"] = ceiling is top
    group["compute_rule"] = compute_note

    group["ridge_points"] = [
        {"build": c["build"], "level": b["level"], "intensity": c["gflops"] / b["gbytes_per_s"],
         "gflops": c["gflops"],
         # The lowest compute over the highest bandwidth of the two
         # intervals, to the highest over the lowest.
         "interval": [c["interval_gflops"][0] / b["interval_gbytes_per_s"][1],
                      c["interval_gflops"][1] / b["interval_gbytes_per_s"][0]]
         if c.get("interval_gflops") and b.get("interval_gbytes_per_s") else None}
        for c in ceilings for b in bandwidth if b["gbytes_per_s"]]
    return group


def derive_ceilings(docs: Sequence[dict]) -> List[dict]:
    """Ceilings per thread count, fewest threads first."""
    by_threads: Dict[int, List[dict]] = {}
    for doc in docs:
        by_threads.setdefault(doc["run"]["threads"], []).append(doc)
    return [group_ceilings(threads, by_threads[threads]) for threads in sorted(by_threads)]


def ridge_bandwidth(group: dict) -> Optional[dict]:
    """The bandwidth ceiling the classic ridge point is taken against: DRAM,
    or the overall figure when the levels are unknown."""
    for ceiling in group["bandwidth"]:
        if ceiling["gbytes_per_s"] and (ceiling["level"] == "DRAM" or ceiling["overall"]):
            return ceiling
    return None


def roofline_markers(docs: Sequence[dict], threads: int) -> List[dict]:
    """Each kernel of each build at its true intensity and its best GFLOP/s at
    an L1-sized and at a DRAM-sized working set; without cache sizes, at the
    smallest and the largest working set measured."""
    entries = [e for e in entries_of(docs, threads)
               if is_bound(e.result, MEMORY_BOUND) or is_bound(e.result, COMPUTE_BOUND)]
    keys = []
    for e in entries:
        key = (e.doc["profile"]["name"], e.result["label"])
        if key not in keys:
            keys.append(key)
    # The results the DRAM ceiling sets aside as partly served by a cache
    # mark no kernel's DRAM rate either.
    aside = {id(e.result) for e in memory_served([e for e in entries if e.level == "DRAM"
                                                  and is_bound(e.result, MEMORY_BOUND)])[1]}
    markers = []
    for build, label in keys:
        mine = [e for e in entries if (e.doc["profile"]["name"], e.result["label"]) == (build, label)]
        # A working set between two bands has no level either; only missing
        # cache sizes make the levels unknown.
        if memory_levels(mine[0].doc["machine"], threads) is not None:
            places = (("L1", [e for e in mine if e.level == "L1"]),
                      ("DRAM", [e for e in mine if e.level == "DRAM" and id(e.result) not in aside]))
        else:
            smallest = min(e.working_set for e in mine)
            largest = max(e.working_set for e in mine)
            places = (("smallest", [e for e in mine if e.working_set == smallest]),
                      ("largest", [e for e in mine if e.working_set == largest]))
        for where, chosen in places:
            best = best_entry(chosen, "gflops_best")
            if best is not None:
                markers.append({"build": build, "label": label, "kernel": best.result["kernel"],
                                "where": where, "intensity": true_intensity(best.result),
                                "threads": threads, "n": best.doc["run"]["n"],
                                "working_set_bytes": best.working_set, "noisy": bool(best.result.get("noisy")),
                                **details(best.doc, best.result)})
    return markers
