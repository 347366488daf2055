"""Runs whose figures the report already has. Where the memory measured so
far feeds a kernel at a level at more than COMPUTE_BOUND_MARGIN times the
rate a build already reached with it, that build's arithmetic sets its
rate there, and a run at that size repeats the build's figures at smaller
sizes. The unoptimised build is the case: its kernels run at the same
rate at every size, far below what even DRAM feeds them, and its runs on
large arrays are the report's slowest (figures: docs/performance.md, "What
the report leaves out")."""

from typing import List, Optional, Sequence, Tuple

from .ceilings import best_entry, entries_of, is_bound, memory_served
from ..formats.document import COMPUTE_BOUND, MEMORY_BOUND
from ..units import format_bytes, threads_text
from .levels import band_is_empty, in_band, memory_levels, true_intensity, Level

COMPUTE_BOUND_MARGIN = 2.0


def serving_level(working_set: int, levels: Sequence[Level]) -> Optional[Level]:
    """The level whose band holds the working set; for one between two
    bands (just past a cache), the level above, which serves it no faster
    than the cache it has just left."""
    for level in levels:
        if band_is_empty(level):
            continue
        if in_band(working_set, level) or working_set <= level.lower:
            return level
    return None


def fed_bandwidth(docs: Sequence[dict], level: Level, threads: int) -> Tuple[float, Optional[str]]:
    """The best GB/s a memory-bound kernel reached at a working set in the
    level's band with this thread count, a bandwidth the level certainly
    has, and the build that reached it; 0 and None when none was measured.
    In DRAM's band, only the results memory served count (ceilings.memory_served)."""
    band = [e for e in entries_of(docs, threads) if e.level == level.name and is_bound(e.result, MEMORY_BOUND)]
    if level.upper is None:
        band = memory_served(band)[0]
    best = best_entry(band, "gbytes_per_s_best")
    return (best.result["gbytes_per_s_best"], best.doc["profile"]["name"]) if best else (0.0, None)


def run_covered(docs: Sequence[dict], build: str, n: int, threads: int) -> Optional[str]:
    """Why a run of `build` with arrays of n elements (a team of `threads`)
    would repeat the build's figures, or None when it might not: when the
    working set of each of its memory- and compute-bound kernels lies past
    the first level, and the level serving it has been measured to feed
    that kernel's intensity at COMPUTE_BOUND_MARGIN times the best the
    build reached with the kernel so far. Runs in the first level are never
    left out: they give the build its figures."""
    if not docs:
        return None
    levels = memory_levels(docs[0]["machine"], threads)
    mine = [d for d in docs if d["profile"]["name"] == build and d["run"]["threads"] == threads]
    if levels is None or not mine:
        return None
    kernels = {}
    for doc in mine:
        for result in doc["results"]:
            if is_bound(result, MEMORY_BOUND) or is_bound(result, COMPUTE_BOUND):
                best = kernels.get(result["kernel"], (0.0, result))[0]
                kernels[result["kernel"]] = (max(best, result.get("gflops_best") or 0.0), result)
    if not kernels:
        return None
    shares = []
    for rate, result in kernels.values():
        arrays = max(1, -(-max(result["bytes_read_per_element"], result["bytes_written_per_element"]) // 8))
        level = serving_level(arrays * 8 * n, levels)
        if level is None or level is levels[0]:
            return None
        fed, who = fed_bandwidth(docs, level, threads)
        if not rate or fed * true_intensity(result) < COMPUTE_BOUND_MARGIN * rate:
            return None
        shares.append((rate / (fed * true_intensity(result)), result["label"], level.name, who))
    worst = max(shares)
    return (f"left out: every kernel would be compute-bound; the closest, {worst[1]}, reached at most "
            f"{worst[0]:.2g} of what {worst[2]} feeds it (measured with {worst[3]}), so the run would repeat "
            f"the build's figures at smaller sizes")


def left_out_lines(left_out: Sequence[dict]) -> List[str]:
    """The runs left out (the report's runs_left_out), a line per build and
    thread count."""
    by_build = {}
    for entry in left_out:
        by_build.setdefault((entry["build"], entry["threads"]), []).append(entry)
    lines = []
    for (build, threads), entries in by_build.items():
        sizes = [8 * e["n"] // threads for e in entries]
        lines.append(f"{build}, {threads_text(threads)}: {len(entries)} run{'s' if len(entries) != 1 else ''} of "
                     f"{format_bytes(min(sizes))} to {format_bytes(max(sizes))} per array"
                     f"{' and thread' if threads > 1 else ''} {entries[0]['reason']}")
    return lines
