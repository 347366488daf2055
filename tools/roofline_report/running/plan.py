"""The sweep: which array sizes to run, and how long a run will take."""

import math
import os
from pathlib import Path
from typing import Dict, List, NamedTuple, Optional, Sequence, Tuple

from ..analysis.levels import band_is_empty, in_band, memory_levels, Level
from ..formats import kernel_list
from ..units import KIB, MIB

# Sweep range: the smallest arrays fit L1 many times over; the largest are at
# least 4 times the largest cache the team holds (the last-level cache,
# unless a team's private caches add up to more; STREAM's rule) and at least
# 64 MiB, so that even a one-array kernel is served from memory: the first
# point of the grid at or past that, a half step too. A team on a virtual
# machine may still hold more cache than the guest is told of, which the
# DRAM ceiling's rule (ceilings.py) guards against. The sweep takes steps
# of 2, and of the square root of 2 where a level transition lies: from a
# quarter of a cache's capacity (three arrays reach the top of its band,
# three quarters of it) to twice it (one array leaves the band of no
# level). Inside a band and beyond the last cache the rate hardly changes,
# so half as many sizes there cost nothing but time.
SMALLEST_ARRAY_BYTES = 2 * KIB
LARGEST_ARRAY_FLOOR_BYTES = 64 * MIB
LLC_MULTIPLE = 4
TRANSITION_BELOW, TRANSITION_ABOVE = 4, 2

# Samples per kernel in each round's run, and the shortest sample. The
# report runs every point in interleaved rounds (rounds.py), at least
# MIN_ROUNDS of them, and a point's figure comes from its rounds, not from
# one run's samples: so each run needs only a few samples, and short ones.
# A sample of 1 ms is still 50 000 timer ticks, and a kernel's run (its
# calibration costs about two sample times) takes a fifth of what five
# samples of 5 ms took, so that two or three rounds cost less than one run
# did; and a transient load spoils one round, which the rule sets aside.
DEFAULT_SAMPLES = 3
DEFAULT_MIN_TIME = 0.001
QUICK_SAMPLES = 2
QUICK_MIN_TIME = 0.0005
# The rounds after the second, for points not yet settled, take at most
# this many rounds' time less the two, counted in the cheaper of the first
# two rounds: three quarters of a round for the points that disagree, so
# that a loaded machine, on which every round is slower, cannot make the
# report much longer than two rounds.
BUDGET_ROUNDS = 2.75
# The bounds the programs accept for --min-time.
MIN_TIME_RANGE = (0.000001, 10.0)

# The three arrays of the largest size must leave room for everything else.
MEMORY_SHARE = 0.5


# The grid's finer step, between its points at a level transition.
GRID_STEP = math.sqrt(2)


def _grid_bytes(step: int) -> float:
    """Point `step` of the half-octave grid from the smallest array up."""
    whole, half = divmod(step, 2)
    return SMALLEST_ARRAY_BYTES * (2 ** whole) * (GRID_STEP if half else 1.0)


def _elements(array_bytes: float) -> int:
    return max(1, round(array_bytes / 8))


# The arrays a memory-bound kernel touches: one (1/16 simple, 1/8 vo) or
# three (1/16 fuseaware). A sweep puts both working sets in every band.
ARRAY_COUNTS = (1, 3)


def default_sizes(machine: dict, threads: int, memory_limit: int) -> Tuple[List[int], List[int]]:
    """The default sweep for a team of `threads` threads as element counts
    per thread (a run's -s is that times the threads, each thread working on
    a block of that many elements per array), and the counts left out
    because the team's three arrays would not fit in memory_limit bytes.

    The levels are those the team sees (levels.memory_levels), so that a
    per-thread block in "L1" means every thread's block sits in its L1.
    Besides the grid, one size for each band too narrow to hold a grid
    point's one-array or three-array working set (a cache whose
    FILL_OF_LEVEL is little more than CLEAR_OF_LEVEL_BELOW times the level
    below), and a second one where a band at least a grid step wide holds
    only one grid point's working set, so that the band's ceiling and its
    traced bandwidth rest on two sizes."""
    levels = memory_levels(machine, threads) or []
    capacities = [level.capacity / threads for level in levels if level.capacity]
    top = max(LARGEST_ARRAY_FLOOR_BYTES, LLC_MULTIPLE * max(capacities, default=0) * threads) / threads
    sizes, step = [], 0
    while True:
        array_bytes = _grid_bytes(step)
        if array_bytes >= top or step % 2 == 0 or not capacities or any(
                c / TRANSITION_BELOW <= array_bytes <= TRANSITION_ABOVE * c for c in capacities):
            sizes.append(_elements(array_bytes))
        if array_bytes >= top:
            break
        step += 1
    grid = set(sizes)
    for level in levels:
        if level.upper is None or band_is_empty(level):
            continue
        for arrays in ARRAY_COUNTS:
            inside = [n for n in grid if in_band(threads * arrays * 8 * n, level)]
            if not inside:
                filler = _size_in_band(level, arrays, threads)
            elif len(inside) == 1 and level.upper >= GRID_STEP * level.lower:
                filler = _size_in_band(level, arrays, threads, beside=inside[0])
            else:
                filler = None
            if filler is not None:
                sizes.append(filler)
    return fitting(sorted(set(sizes)), threads, memory_limit)


def _size_in_band(level: Level, arrays: int, threads: int, beside: Optional[int] = None) -> Optional[int]:
    """An element count per thread whose team working set of `arrays`
    arrays lies in the middle of the level's band (in ratio), or with
    `beside`, a count already in the band, in the middle of the wider of the
    band's two parts on either side of it; None when no whole number of
    elements (other than `beside`) does."""
    per_element = 8 * arrays * threads
    low, high = level.lower, level.upper
    if beside is not None:
        at = per_element * beside
        low, high = max((low, at), (at, high), key=lambda part: part[1] / part[0] if part[0] else math.inf)
    middle = high / 2 if low == 0 else math.sqrt(low * high)
    for n in (round(middle / per_element), high // per_element):
        if n >= 1 and n != beside and in_band(per_element * n, level):
            return n
    return None


def quick_sizes(machine: dict, threads: int, memory_limit: int) -> Tuple[List[int], List[int]]:
    """A few sizes per thread that put a one-array and a three-array working
    set in every band that can hold one: for L1 an array of an eighth of it;
    for each further cache a size whose one-array and three-array working
    sets both fall in the middle of its band, or, where no size does (a band
    of less than a factor of 3, or one the sweep's sizes straddle), one size
    for each array count not yet covered; and for DRAM the default sweep's
    largest arrays that fit in memory_limit. A cache whose band is empty
    gets none. Without cache sizes, four fixed sizes spread over the usual
    range. All are sizes of the default sweep, so that a quick sweep and a
    full one measure the same arrays."""
    chosen = set()
    candidates = default_sizes(machine, threads, 1 << 62)[0]
    fitted = fitting(candidates, threads, memory_limit)[0]
    levels = memory_levels(machine, threads)
    if levels is None:
        for array_bytes in (4 * KIB, 256 * KIB, 8 * MIB, 64 * MIB):
            chosen.add(_nearest(candidates, array_bytes / threads, lambda n: True))
        return fitting(sorted(chosen), threads, memory_limit)

    def in_level(n, arrays, level):
        return in_band(threads * arrays * 8 * n, level)

    for level in levels:
        low, high = level.lower / threads, None if level.upper is None else level.upper / threads
        if high is None:
            # The default sweep's largest arrays that fit: the only ones
            # sure to be past all the cache the team holds.
            chosen.add(next((n for n in reversed(fitted) if in_level(n, 1, level)), candidates[-1]))
            continue
        if band_is_empty(level):
            continue
        target = level.capacity / threads / 8 if low == 0 else math.sqrt(low * high / 3)
        both = _nearest(candidates, target, lambda n: all(in_level(n, a, level) for a in ARRAY_COUNTS))
        if both is not None:
            chosen.add(both)
            continue
        middle = high / 2 if low == 0 else math.sqrt(low * high)
        for arrays in ARRAY_COUNTS:
            if not any(in_level(n, arrays, level) for n in chosen):
                one = _nearest(candidates, middle / arrays, lambda n: in_level(n, arrays, level))
                if one is not None:
                    chosen.add(one)
    return fitting(sorted(chosen), threads, memory_limit)


def _nearest(candidates: Sequence[int], target_bytes: float, fits) -> Optional[int]:
    """The element count among candidates for which fits() holds whose
    array is nearest to target_bytes in ratio, or None when none fits."""
    fitting = [n for n in candidates if fits(n)]
    return min(fitting, key=lambda n: abs(math.log2(8 * n / target_bytes))) if fitting else None


def fitting(sizes: List[int], threads: int, memory_limit: int) -> Tuple[List[int], List[int]]:
    """The per-thread element counts whose team's three arrays fit in
    memory_limit bytes, and those that do not."""
    fit = [n for n in sizes if 3 * 8 * n * threads <= memory_limit]
    return fit, [n for n in sizes if n not in fit]




def memory_limit_bytes() -> int:
    """The memory the three arrays of one run may take: a share of the
    memory available now, or of the physical memory when that is unknown."""
    try:
        with open("/proc/meminfo") as meminfo:
            for line in meminfo:
                if line.startswith("MemAvailable:"):
                    return int(MEMORY_SHARE * int(line.split()[1]) * 1024)
    except (OSError, ValueError, IndexError):
        pass
    try:
        return int(MEMORY_SHARE * os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PHYS_PAGES"))
    except (OSError, ValueError):
        return 1 << 62


def core_count() -> int:
    """Physical cores among the CPUs this process may run on: hardware
    threads of one core share its caches and units, so the team that loads
    the machine fully has one thread per core."""
    try:
        cpus = sorted(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        return max(1, os.cpu_count() or 1)
    cores = set()
    for cpu in cpus:
        topology = Path(f"/sys/devices/system/cpu/cpu{cpu}/topology")
        for name in ("core_cpus_list", "thread_siblings_list"):
            try:
                cores.add((topology / name).read_text().strip())
                break
            except OSError:
                continue
        else:
            cores.add(str(cpu))
    return max(1, len(cores))



class TimeModel:
    """Predicts a run's duration as a fixed part set by the sample time plus
    a part in proportion to the array size, learnt per build and thread
    count from the runs done so far."""

    # A round of the plain run's kernels is run samples + 2 times (one
    # untimed call, one calibration call) once a call outlasts the sample
    # time; 5 GB/s is a modest single core, and 2 GFLOP/s on the intensity
    # sweep's kernels. What the kernels move and compute per element comes
    # from the build's kernel table.
    PRIOR_BYTES_PER_SECOND = 5e9
    PRIOR_SWEEP_FLOPS_PER_SECOND = 2e9

    def __init__(self, samples: int, min_time: float):
        plain, sweep = kernel_list.set_cost("plain"), kernel_list.set_cost("sweep")
        # Calibration doubles the calls until a sample lasts min_time, about
        # 2 min_time in all; each sample lasts between 1 and 2 min_time.
        per_kernel = (2 + 1.5 * samples) * min_time
        self.fixed = {False: plain.kernels * per_kernel + 0.02,
                      True: (plain.kernels + sweep.kernels) * per_kernel + 0.02}
        plain_seconds = plain.bytes / 8 / self.PRIOR_BYTES_PER_SECOND
        self.prior = {False: (samples + 2) * plain_seconds,
                      True: (samples + 2) * (plain_seconds + sweep.flops / 8 / self.PRIOR_SWEEP_FLOPS_PER_SECOND)}
        # Learnt per build, thread count and whether the run sweeps.
        self.per_byte: Dict[Tuple[str, int, bool], float] = {}

    def predict(self, build: str, threads: int, array_bytes: int, sweep: bool = False) -> float:
        rate = self.per_byte.get((build, threads, sweep))
        if rate is None:
            rate = max((r for (b, t, s), r in self.per_byte.items() if s == sweep), default=self.prior[sweep])
        return self.fixed[sweep] + rate * array_bytes

    # A run's time limit: this many times its predicted duration, and this
    # much more, so that a slow or busy machine (a prediction off by a few
    # times, another program's load) never meets it, and a hung program is
    # ended within a minute or so at small sizes.
    LIMIT_FACTOR = 10
    LIMIT_SLACK_S = 30.0
    # The longest limit, and the longest plan the tool sets out on: a week.
    # Waits much longer than that are past what poll(2) takes.
    LIMIT_MAX_S = 7 * 24 * 3600.0

    def limit(self, build: str, threads: int, array_bytes: int, sweep: bool = False) -> float:
        return min(self.LIMIT_FACTOR * self.predict(build, threads, array_bytes, sweep) + self.LIMIT_SLACK_S,
                   self.LIMIT_MAX_S)

    def record(self, build: str, threads: int, array_bytes: int, seconds: float, sweep: bool = False):
        # Only a run well above the fixed part says how time grows with size.
        excess = seconds - self.fixed[sweep]
        if excess > self.fixed[sweep]:
            self.per_byte[(build, threads, sweep)] = excess / array_bytes



class Plan(NamedTuple):
    build: str
    threads: int
    n: int
    sweep: bool = False  # the run times the intensity sweep too (--sweep)
