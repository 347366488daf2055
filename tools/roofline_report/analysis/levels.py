"""Memory levels as bands of working sets, from the cache sizes the programs report."""

from typing import List, NamedTuple, Optional, Sequence

CACHE_TYPES_HOLDING_DATA = ("Data", "Unified")


# A working set counts for a level only when it is more than
# CLEAR_OF_LEVEL_BELOW times what the level below holds, and at most
# FILL_OF_LEVEL of what the level itself holds. Just past a cache's size that
# cache still serves much of the traffic, and a figure taken there would
# credit the level with the speed of the one below; a working set as large
# as a cache shares it with the stack, the page tables and whatever else the
# core touches, and runs at the speed of the level above. Working sets
# between two bands belong to no level (the measurements behind both edges:
# docs/performance.md, "Memory levels").
CLEAR_OF_LEVEL_BELOW = 2
FILL_OF_LEVEL = 0.75


class Level(NamedTuple):
    """One memory level as a band of working-set sizes: a working set of
    more than `lower` and at most `upper` bytes is served by this level,
    not by the one below or the one above (`lower` is CLEAR_OF_LEVEL_BELOW
    times what the level below holds, `upper` FILL_OF_LEVEL of `capacity`,
    what this level holds). DRAM has no upper bound and no capacity."""
    name: str             # "L1", "L2", "L3", "DRAM"
    lower: int
    upper: Optional[int]
    cache: Optional[dict]  # the machine.caches entry, None for DRAM
    instances: int         # caches of this level on the machine
    capacity: Optional[int]


def core_threads(machine: dict) -> Optional[int]:
    """The logical CPUs that share one L1 data cache: the hardware threads
    of a core. None when the document names no L1 data cache."""
    for cache in machine.get("caches") or []:
        if cache["level"] == 1 and cache["type"] in CACHE_TYPES_HOLDING_DATA:
            return max(1, cache["shared_by_cpus"])
    return None


def in_band(working_set: float, level: Level) -> bool:
    return working_set > level.lower and (level.upper is None or working_set <= level.upper)


def band_is_empty(level: Level) -> bool:
    """Whether no working set can fall in the level's band: FILL_OF_LEVEL of
    the cache is no more than CLEAR_OF_LEVEL_BELOW times what a level below
    holds."""
    return level.upper is not None and level.upper <= level.lower


def memory_levels(machine: dict, threads: int) -> Optional[List[Level]]:
    """The memory levels a team of `threads` threads sees, from the data and
    unified caches the program reported, or None when it reported none.

    A single thread has a whole cache to itself, shared or not. A team spreads
    over the caches of a level, so it holds as many copies of the cache as it
    has threads, up to the number of caches of that level: private caches add
    up, and a cache shared by all CPUs counts once. With one thread per core,
    that is each core's share of a shared cache. A level whose band is empty
    (FILL_OF_LEVEL of it no more than CLEAR_OF_LEVEL_BELOW times what a level
    below holds) never serves a working set; the level above it starts at
    CLEAR_OF_LEVEL_BELOW times the largest capacity below."""
    caches = {}
    for cache in machine.get("caches") or []:
        if cache["type"] in CACHE_TYPES_HOLDING_DATA and cache["level"] not in caches:
            caches[cache["level"]] = cache
    if not caches:
        return None
    cpus = max(1, int(machine.get("logical_cpus") or 1))
    levels = []
    lower = 0
    for number in sorted(caches):
        cache = caches[number]
        instances = max(1, -(-cpus // max(1, cache["shared_by_cpus"])))
        capacity = cache["size_bytes"] * min(threads, instances)
        levels.append(Level(f"L{number}", lower, int(FILL_OF_LEVEL * capacity), cache, instances, capacity))
        lower = max(lower, CLEAR_OF_LEVEL_BELOW * capacity)
    levels.append(Level("DRAM", lower, None, None, 1, None))
    return levels


def level_of(working_set: int, levels: Sequence[Level]) -> Optional[str]:
    """The level whose band holds the working set, or None for a working set
    between two bands (just past a cache)."""
    for level in levels:
        if in_band(working_set, level):
            return level.name
    return None


def working_set_bytes(doc: dict, result: dict) -> int:
    """The bytes of all arrays a kernel touches. Each kernel reads every array
    it touches once per element and writes only arrays it also reads, so
    the larger of its bytes read and written per element, over the element
    size, is the number of arrays."""
    run = doc["run"]
    element = run["bytes_per_array"] // run["n"]
    per_element = max(result["bytes_read_per_element"], result["bytes_written_per_element"])
    arrays = max(1, -(-per_element // element))
    return arrays * run["bytes_per_array"]


def true_intensity(result: dict) -> float:
    """FLOPs per byte moved, from the per-element costs, whatever the label says."""
    return result["flops_per_element"] / (result["bytes_read_per_element"] + result["bytes_written_per_element"])
