"""Where the intensity sweep runs: one size in each memory level's band,
taken among the sizes the report measures anyway, so that the sweep's
kernels ride on a run the report makes in any case (that run gets
--sweep) and cost no run of their own."""

import math
from typing import Dict, List, Optional, Sequence, Tuple

from .ceilings import is_bound
from ..formats.document import EITHER_BOUND
from .covered import COMPUTE_BOUND_MARGIN, fed_bandwidth
from ..formats.kernel_list import sweep_pass_elements
from .levels import band_is_empty, in_band, level_of, memory_levels, true_intensity, Level

# The sweep's kernels work in place on one array: 8 bytes read and 8
# written per element, so their working set is one array.
SWEEP_ARRAYS = 1

# Without cache sizes the levels are unknown: the sweep runs at the
# smallest and the largest size, as the roofline's points do.
UNKNOWN_PLACES = ("smallest", "largest")


def _target(level: Level) -> Optional[float]:
    """The working set to aim at in a band: half of L1 (an array that fits
    with room to spare, well inside the band's top, yet long enough that a
    call's overhead is small), the middle (in ratio) of a further cache's
    band, and None for DRAM, where the smallest working set is taken:
    every sweep kernel there is timed over whole calls (each longer than a
    sample), so a smaller array costs less. A cache may still serve part of
    it (a team on a virtual machine can hold more cache than it reports);
    the traced roof then leaves that run's points out of DRAM
    (intensity_trace), and the level's second size stands for it."""
    if level.upper is None:
        return None
    if level.lower == 0:
        return level.capacity / 2
    return math.sqrt(level.lower * level.upper)


def sweep_sizes(machine: dict, threads: int, sizes: Sequence[int]) -> Dict[str, int]:
    """The per-thread element counts at which a team of `threads` runs the
    sweep, by level name: in each band that holds the one-array working
    set of one of `sizes`, the size nearest the band's target (the smaller
    of two as near); none for an empty band or one no size falls in. With
    the levels unknown, the smallest and the largest size."""
    if not sizes:
        return {}
    levels = memory_levels(machine, threads)
    if levels is None:
        return dict(zip(UNKNOWN_PLACES, (min(sizes), max(sizes))))
    chosen = {}
    for level in levels:
        if band_is_empty(level):
            continue
        inside = sorted(n for n in set(sizes) if in_band(threads * SWEEP_ARRAYS * 8 * n, level))
        if not inside:
            continue
        target = _target(level)
        if target is None:
            chosen[level.name] = inside[0]
        else:
            chosen[level.name] = min(inside, key=lambda n: (
                round(abs(math.log(threads * SWEEP_ARRAYS * 8 * n / target)), 9), n))
    return chosen


# The sweep kernels walk their array in passes of several vectors (the
# build's kernel table counts each build's elements per pass); the elements
# a size leaves beyond whole passes run with fewer chains in flight, each
# paying a chain's whole latency, which at an L1 size costs a tenth of the
# rate and more. A multiple of sweep_pass_elements() elements per thread
# gives every build whole passes.


def on_whole_passes(n: int) -> int:
    """The element count nearest n (the larger of two as near) that every
    build's sweep covers in whole passes."""
    step = sweep_pass_elements()
    return max(step, (2 * n + step) // (2 * step) * step)


# A planned size more than this factor from its band's target gets a run of
# its own for the sweep at the target: a sparse plan (--quick) puts its L1
# size at an eighth of L1, where a call is too short for the long chains of
# the high-intensity kernels.
TARGET_FACTOR = 2.0


def planned_sweep(machine: dict, threads: int, sizes: Sequence[int]) -> Tuple[List[int], Dict[str, int]]:
    """The sizes of a planned sweep and the sizes, by level, of the runs
    that carry the intensity sweep: those sweep_sizes chooses, moved onto
    whole passes (on_whole_passes, a few per cent at most, well within a
    band); where the chosen size is more than TARGET_FACTOR from the band's
    target, a size of its own at the target is added instead and the
    planned one stays."""
    grid = sweep_sizes(machine, threads, sizes)
    levels = {level.name: level for level in memory_levels(machine, threads) or ()}
    planned, chosen = set(sizes), {}
    for name, n in grid.items():
        target = _target(levels[name]) if name in levels else None
        if target is not None and abs(math.log(threads * SWEEP_ARRAYS * 8 * n / target)) > math.log(TARGET_FACTOR):
            own = on_whole_passes(round(target / (8 * SWEEP_ARRAYS * threads)))
            if in_band(threads * SWEEP_ARRAYS * 8 * own, levels[name]):
                chosen[name] = own
                continue
        planned.discard(n)
        chosen[name] = on_whole_passes(n)
    return sorted(planned | set(chosen.values())), chosen


def second_sweep_sizes(machine: dict, threads: int, sizes: Sequence[int], chosen: Dict[str, int],
                       move: bool = True) -> Dict[str, int]:
    """A second size per level for the sweep, so that each level's traced
    bandwidth and ridge rest on points at two sizes in its band, not one:
    among `sizes` in the band, other than the level's `chosen` one, the one
    nearest the band's target (the smallest for DRAM, a long call being
    costly there), moved onto whole passes when `move` and still in the
    band; none for a level with no other size."""
    levels = {level.name: level for level in memory_levels(machine, threads) or ()}
    second = {}
    for name, first in chosen.items():
        level = levels.get(name)
        if level is None:
            continue
        inside = sorted(n for n in set(sizes) if n != first and in_band(threads * SWEEP_ARRAYS * 8 * n, level))
        target = _target(level)
        for n in sorted(inside, key=lambda n: (0 if target is None else
                                               round(abs(math.log(threads * SWEEP_ARRAYS * 8 * n / target)), 9), n)):
            moved = on_whole_passes(n) if move else n
            if moved != first and in_band(threads * SWEEP_ARRAYS * 8 * moved, level):
                second[name] = moved
                break
    return second


def timed_the_sweep(doc: dict) -> bool:
    """Whether a run's document holds the intensity sweep's results."""
    return any(is_bound(r, EITHER_BOUND) for r in doc["results"])


# A build whose sweep at its lowest intensity ran at this share of its
# traced roof or more was compute-bound there. One held below it by its own
# loads and stores (a narrow build draws far less from a cache than the
# widest one measured there) is not known to be compute-bound at any level.
LOWEST_ON_ROOF = 0.8


def _own_sweep(earlier: Sequence[dict], build: str, n: int,
               threads: int) -> Optional[Tuple[Dict[Tuple[float, int], float], Level]]:
    """What the rules below judge a run of `build` at n elements (a team of
    `threads`) by: the best GFLOP/s the build's own sweep reached so far at
    each of its kernels, by (FLOP/B, FLOPs per element), and the level of
    the sweep's one array for the team; None before the build's first
    sweep, or for a size in no level."""
    mine = [d for d in earlier if timed_the_sweep(d) and d["run"]["threads"] == threads
            and d["profile"]["name"] == build]
    levels = memory_levels(earlier[0]["machine"], threads) if earlier else None
    place = level_of(8 * n, levels) if mine and levels is not None else None
    if place is None:
        return None
    best: Dict[Tuple[float, int], float] = {}
    for r in (r for d in mine for r in d["results"] if is_bound(r, EITHER_BOUND)):
        kernel = (true_intensity(r), r["flops_per_element"])
        best[kernel] = max(best.get(kernel, 0.0), r.get("gflops_best") or 0.0)
    return best, next(level for level in levels if level.name == place)


def sweep_left_out(earlier: Sequence[dict], build: str, n: int, threads: int) -> Optional[str]:
    """Why a run of `build` at n elements (a team of `threads`) should
    leave out the intensity sweep, or None when it should not. `earlier`
    are the documents of the runs so far, of every build: the best rate
    the build's own sweep reached in them is its traced roof, and the best
    rate of a memory-bound kernel in the band the sweep would run in is a
    bandwidth that band certainly has (covered.fed_bandwidth). When that
    bandwidth times the sweep's lowest intensity exceeds the roof by
    COMPUTE_BOUND_MARGIN, and the build's own sweep already ran at that
    intensity within LOWEST_ON_ROOF of its roof, every sweep point there
    is compute-bound and the level would trace the line of the one below:
    the unoptimised build, whose arithmetic is slower than what any level
    feeds at 1/8 FLOP per byte, sweeps L1 only. A build whose lowest
    intensity ran well below its roof was held by its own loads and stores,
    which a band's bandwidth measured with a wider build says nothing
    of."""
    own = _own_sweep(earlier, build, n, threads)
    if own is None or not own[0]:
        return None
    best, level = own
    lowest_kernel = min(best)
    roof, lowest, at_lowest = max(best.values()), lowest_kernel[0], best[lowest_kernel]
    fed, who = fed_bandwidth(earlier, level, threads)
    if not roof or fed * lowest < COMPUTE_BOUND_MARGIN * roof or at_lowest < LOWEST_ON_ROOF * roof:
        return None
    return (f"left out: every point would be compute-bound; the build's sweep reached at most {roof:.3g} GFLOP/s, "
            f"{at_lowest / roof:.2f} of it at {lowest:g} FLOP/B already, and {level.name} feeds at least "
            f"{fed:.3g} GB/s x {lowest:g} FLOP/B = {fed * lowest:.3g} GFLOP/s (measured with {who})")


def _intensity_text(intensity: float) -> str:
    """1/8, 1/2, 1, 16: a sweep kernel's FLOP/B as its label writes it."""
    return f"1/{round(1 / intensity)}" if intensity < 1 else f"{intensity:g}"


def sweep_top(earlier: Sequence[dict], build: str, n: int, threads: int) -> Optional[Tuple[int, str]]:
    """The most FLOPs per element a DRAM run of `build` at n elements (a
    team of `threads`) needs to time of the intensity sweep, with why, or
    None when it needs all of it. `earlier` are the documents of the runs
    so far. At an intensity where DRAM certainly feeds (covered.fed_bandwidth)
    COMPUTE_BOUND_MARGIN times the build's traced roof (the best its own
    sweep reached), the point is compute-bound, and so is every point
    above it: they would repeat what the build's sweep ran at smaller
    sizes, and the dearest kernels cost the most there, a whole call each of
    many FLOPs over a large array. The first such intensity at which the
    build's own sweep already ran within LOWEST_ON_ROOF of its roof is
    still timed, so that the level keeps a point on the roof; below it a
    build may be held by its own loads and stores. Only DRAM: from memory
    every build draws the same bandwidth, whatever its width, while a
    narrow build draws less from a cache than the widest build measured
    there (sweep_left_out), and a cache's small arrays cost little."""
    own = _own_sweep(earlier, build, n, threads)
    if own is None or not own[0] or own[1].upper is not None:
        return None
    best, level = own
    roof = max(best.values())
    fed, who = fed_bandwidth(earlier, level, threads)
    if not roof or not fed:
        return None
    top = next((kernel for kernel in sorted(best) if fed * kernel[0] >= COMPUTE_BOUND_MARGIN * roof
                and best[kernel] >= LOWEST_ON_ROOF * roof), None)
    if top is None or top == max(best):
        return None
    intensity, flops = top
    return flops, (f"above {_intensity_text(intensity)} FLOP/B left out: every such point would be compute-bound; "
                   f"the build's sweep reached at most {roof:.3g} GFLOP/s, and {level.name} feeds at least "
                   f"{fed:.3g} GB/s x {_intensity_text(intensity)} FLOP/B = {fed * intensity:.3g} GFLOP/s "
                   f"(measured with {who})")
