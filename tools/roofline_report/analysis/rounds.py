"""Interleaved rounds: the robust rule that turns a point's rounds into its
figure, and the point documents the ceilings, charts and page read.

The sweep visits every planned point (a build at a size and thread count)
once per round, in a shuffled order, so that a transient load on the
machine touches one round of many points rather than every sample of one.
Each round's run is one program run with its own samples; its figure for a
kernel is the run's best sample (gflops_best). A point's rounds then give
its figure by this rule (docs/repeatability.md says why):

- The rounds that agree: the largest group of rounds within AGREE of one
  another (the highest such group when two are as large; another program's
  load only ever slows a run down). A round outside it was disturbed.
- The figure: the median of the agreeing rounds. Never the maximum of all.
- Its spread: half the range of the agreeing rounds, over the figure
  ("371 GB/s ± 3 %"), and their lowest and highest figure as its interval.
- The clock: a core's clock moves with the host's load (on a virtual
  machine, with other guests'), and the speed of its private caches and
  arithmetic with it. So where a rate follows the clock (follows_clock:
  a working set within L1 or L2, or a compute-bound kernel within the
  caches) the rounds are compared per cycle, each round's figure over its
  run's own clock under load, and the point's figure is brought to its
  build's clock in the report: the median clock of all the report's runs
  of that build and thread count. A shared cache may run on a clock of
  its own and DRAM runs on memory's: their rates count as measured, and
  so do those of a point some of whose runs measured no clock.
- Settled: at least two rounds agree, and they are at least half of the
  rounds. A point whose ceiling kernels are not all settled after
  MIN_ROUNDS gets more rounds, up to MAX_ROUNDS and within the time
  budget; a result still not settled then is marked noisy, with how far
  its rounds disagree."""

import copy
import statistics
from typing import Dict, List, NamedTuple, Optional, Sequence, Tuple

from ..formats.document import COMPUTE_BOUND, EITHER_BOUND
from .levels import core_threads, memory_levels, working_set_bytes

# Rounds whose figures lie within this share of one another agree.
AGREE = 0.05
MIN_ROUNDS = 2
MAX_ROUNDS = 6

RULE = (f"each round's figure is its run's best sample; where the rate follows the core's clock (a working set "
        f"within L1 or L2, or a compute-bound kernel within the caches), that figure at the build's clock in this "
        f"report (the median clock under load of all the report's runs of that build and thread count) in place of "
        f"its run's own; a point's figure is the median of its agreeing rounds, "
        f"the largest group of rounds within {100 * AGREE:g} % of one another (the highest group of equal size); "
        f"the spread is half their range; a point is settled when at least two rounds, and at least half of "
        f"them, agree; rounds beyond {MIN_ROUNDS} go to points not yet settled, up to {MAX_ROUNDS} rounds "
        f"within the time budget")


class Settled(NamedTuple):
    figure: Optional[float]           # None when no round has a figure
    kept: List[int]                   # indices of the agreeing rounds
    spread: Optional[float]           # half the agreeing rounds' range (all rounds' where none agree) over the figure; None for one round
    settled: bool
    disagreement: Optional[float]     # the range of all rounds over their median; None for one round


def settle(values: Sequence[Optional[float]]) -> Settled:
    """A point's figure from its rounds' figures (None or 0: a round
    without one)."""
    usable = [(v, i) for i, v in enumerate(values) if isinstance(v, (int, float)) and v > 0]
    if not usable:
        return Settled(None, [], None, False, None)
    usable.sort()
    best = None
    for start, (low, _) in enumerate(usable):
        group = [i for v, i in usable[start:] if v <= low * (1 + AGREE)]
        if best is None or len(group) >= len(best):
            best = group
    kept = sorted(best)
    figures = [values[i] for i in kept]
    figure = statistics.median(figures)
    all_figures = [v for v, _ in usable]
    one = len(usable) == 1
    # Where no two rounds agree, the figure is one round's, and the others
    # say how far it may be off: half the range of all of them, never the
    # zero range of the one kept.
    spread_of = all_figures if len(kept) == 1 else figures
    return Settled(figure, kept, None if one else (max(spread_of) - min(spread_of)) / 2 / figure,
                   len(kept) >= 2 and 2 * len(kept) >= len(usable),
                   None if one else (max(all_figures) - min(all_figures)) / statistics.median(all_figures))


def point_key(doc: dict) -> Tuple[str, int, int]:
    return doc["profile"]["name"], doc["run"]["threads"], doc["run"]["n"]


def group_rounds(docs: Sequence[dict]) -> Dict[Tuple[str, int, int], List[dict]]:
    """The run documents of each point, in the order they were made."""
    rounds: Dict[Tuple[str, int, int], List[dict]] = {}
    for doc in docs:
        rounds.setdefault(point_key(doc), []).append(doc)
    return rounds


def follows_clock(doc: dict, result: dict) -> bool:
    """Whether a result's rate follows the core's clock: its working set
    lies within a cache that each core has to itself (shared by no more
    CPUs than its L1 data cache, its hardware threads: L1 and L2, which run
    at the core's clock on every x86-64 core), or it is compute-bound and
    lies within the caches. A cache shared by several cores may run on a
    clock of its own (Intel's uncore), and DRAM runs on memory's."""
    levels = memory_levels(doc["machine"], doc["run"]["threads"]) or []
    own = core_threads(doc["machine"]) or 1
    tops = [level.upper for level in levels if level.upper is not None
            and (result.get("bound") == COMPUTE_BOUND or (level.cache or {}).get("shared_by_cpus", own + 1) <= own)]
    return bool(tops) and working_set_bytes(doc, result) <= max(tops)


def loaded_clock_ghz(doc: dict) -> Optional[float]:
    """The clock a run's figures are brought from: the one its program
    measured right after its kernels, under the build's own arithmetic.
    None where it measured none, and for a run across MPI ranks, whose
    rates follow its slowest rank while its clock is the ranks' mean."""
    if "cluster" in doc or "ranks" in doc["run"]:
        return None
    clock = doc["run"].get("clock_ghz_loaded")
    return clock if isinstance(clock, (int, float)) and clock > 0 else None


def reference_clocks(docs: Sequence[dict]) -> Dict[Tuple[str, int], Optional[float]]:
    """Each build's clock in the report, per thread count: the median of
    the clocks its runs measured (a wide build may run at a lower clock
    than a narrow one), or None where none did."""
    clocks: Dict[Tuple[str, int], List[float]] = {}
    for doc in docs:
        key = (doc["profile"]["name"], doc["run"]["threads"])
        clock = loaded_clock_ghz(doc)
        clocks.setdefault(key, [])
        if clock is not None:
            clocks[key].append(clock)
    return {key: statistics.median(c) if c else None for key, c in clocks.items()}


def _by_kernel(runs: Sequence[dict]) -> Dict[str, List[Tuple[dict, dict]]]:
    """Each kernel's (run, result) over a point's runs, in round order. A
    run without a kernel (one that left out the intensity sweep) counts for
    no round of it."""
    rows: Dict[str, List[Tuple[dict, dict]]] = {}
    for doc in runs:
        for result in doc["results"]:
            rows.setdefault(result["kernel"], []).append((doc, result))
    return rows


def clock_factors(rows: Sequence[Tuple[dict, dict]], clock: Optional[float]) -> Optional[List[float]]:
    """What brings each round's figures to `clock`: the clock over its run's
    own, for a result whose rate follows the clock and whose runs all
    measured one; None where the figures count as measured."""
    own = [loaded_clock_ghz(doc) for doc, _ in rows]
    if clock is None or None in own or not follows_clock(*rows[0]):
        return None
    return [clock / c for c in own]


def settle_kernels(runs: Sequence[dict]) -> Dict[str, Settled]:
    """Each kernel's rounds settled, by kernel name, over a point's runs,
    compared per cycle where their rate follows the clock (agreement is a
    ratio, so any common clock would judge them alike)."""
    settled = {}
    for kernel, rows in _by_kernel(runs).items():
        factors = clock_factors(rows, 1.0) or [1.0] * len(rows)
        settled[kernel] = settle([_scaled(r.get("gflops_best"), f) for (_, r), f in zip(rows, factors)])
    return settled


def _scaled(value, factor: float):
    return value * factor if isinstance(value, (int, float)) else value


def point_settled(runs: Sequence[dict]) -> Tuple[bool, float]:
    """Whether every kernel of a point that sets a ceiling (all but the
    intensity sweep's, whose results say "either" bound) has settled, and
    how far the worst one's rounds disagree. The sweep's points ride on
    the rounds the five kernels need and get none of their own: at large
    sizes they are the sweep's dearest runs, and their fit takes its
    interval from whatever rounds they have."""
    ceiling_kernels = {r["kernel"] for doc in runs for r in doc["results"] if r.get("bound") != "either"}
    settled = {k: v for k, v in settle_kernels(runs).items() if k in ceiling_kernels}
    worst = max((s.disagreement or 0.0 for s in settled.values()), default=0.0)
    return all(s.settled for s in settled.values()), worst


def _interval(figures: Sequence[float]) -> List[float]:
    return [min(figures), max(figures)]


def merge_point(runs: Sequence[dict], clock: Optional[float] = None) -> dict:
    """A point's document: the first run's, each result's figures those of
    its rounds by the rule (at `clock`, the build's in this report, where
    their rate follows it), with the rounds beside them ("rounds"), and
    noisy when its rounds did not settle."""
    merged = copy.deepcopy(runs[0])
    merged["run"]["rounds"] = len(runs)
    by_kernel = _by_kernel(runs)
    results = []
    for result in merged["results"]:
        rows = by_kernel[result["kernel"]]
        if result.get("bound") == EITHER_BOUND and len(rows) < 2 <= len(runs):
            # An intensity sweep that later rounds left out (runner.py):
            # one round of it is no figure.
            continue
        factors = clock_factors(rows, clock)
        mine = [r for _, r in rows]
        at_clock = [dict(r, **{name: _scaled(r.get(name), f) for name in _RATES})
                    for r, f in zip(mine, factors or [1.0] * len(mine))]
        rule = settle([r.get("gflops_best") for r in at_clock])
        if rule.figure is None or len(mine) == 1:
            # One round has only its own samples to judge it by: the
            # program's figures and verdict on them stand, at its own clock.
            results.append(result)
            continue
        kept = [at_clock[i] for i in rule.kept]
        # The round nearest the figure lends the point its other figures
        # (cv, calls per sample, per-cycle rates).
        nearest = min(kept, key=lambda r: abs(r["gflops_best"] - rule.figure))
        out = dict(nearest)
        gflops = [r["gflops_best"] for r in kept]
        gbytes = [r["gbytes_per_s_best"] for r in kept]
        out["gflops_best"] = rule.figure
        out["gbytes_per_s_best"] = statistics.median(gbytes)
        for name in ("gflops_median", "gbytes_per_s_median"):
            if all(isinstance(r.get(name), (int, float)) for r in kept):
                out[name] = statistics.median(r[name] for r in kept)
        if factors:
            # Per cycle of the clock the figures are now at, per core as
            # the programs count it.
            cycles = clock * merged["run"]["threads"]
            out["flops_per_cycle"] = out["gflops_best"] / cycles
            out["bytes_per_cycle"] = out["gbytes_per_s_best"] / cycles
        out["noisy"] = not rule.settled
        out["spread"] = rule.spread
        out["gflops_interval"] = _interval(gflops)
        out["gbytes_per_s_interval"] = _interval(gbytes)
        out["rounds"] = {"gflops_best": [r.get("gflops_best") for r in mine], "kept": rule.kept,
                         "settled": rule.settled, "disagreement": rule.disagreement,
                         "noisy_runs": sum(1 for r in mine if r.get("noisy")),
                         # Each round's own clock, and its figure at its
                         # build's clock where the point's rate follows it.
                         "clock_ghz": [loaded_clock_ghz(doc) for doc, _ in rows],
                         "at_clock_ghz": clock if factors else None,
                         "gflops_at_clock": [r.get("gflops_best") for r in at_clock] if factors else None}
        results.append(out)
    merged["results"] = results
    return merged


# The rates of a round that are brought to its build's clock.
_RATES = ("gflops_best", "gflops_median", "gbytes_per_s_best", "gbytes_per_s_median")


def merge_rounds(docs: Sequence[dict], builds: Sequence[str] = ()) -> List[dict]:
    """One document per point, fewest threads first, then in the order of
    `builds` (else of first appearance), then by size; each point's figures
    at its build's clock in this report where they follow it."""
    rounds = group_rounds(docs)
    clocks = reference_clocks(docs)
    order = list(builds) + [b for b, _, _ in rounds if b not in builds]
    keys = sorted(rounds, key=lambda k: (k[1], order.index(k[0]), k[2]))
    return [merge_point(rounds[k], clocks[(k[0], k[1])]) for k in keys]


def unsettled(points: Sequence[dict]) -> List[dict]:
    """The results of the point documents whose rounds did not settle,
    each with how far its rounds disagree."""
    out = []
    for doc in points:
        for result in doc["results"]:
            rounds = result.get("rounds")
            if rounds and not rounds["settled"]:
                out.append({"build": doc["profile"]["name"], "threads": doc["run"]["threads"], "n": doc["run"]["n"],
                            "kernel": result["kernel"], "label": result["label"],
                            "rounds": len(rounds["gflops_best"]), "disagreement": rounds["disagreement"]})
    return out


def unsettled_text(points: Sequence[dict]) -> Optional[str]:
    """A line on results whose rounds did not settle, or None."""
    left = unsettled(points)
    if not left:
        return None
    total = sum(len(d["results"]) for d in points)
    spread = sorted(e["disagreement"] or 0.0 for e in left)
    return (f"{len(left)} of {total} results did not settle within the time budget: the machine was too loaded "
            f"for their rounds to agree within {100 * AGREE:g} % (they disagree by {100 * spread[len(spread) // 2]:.0f} % "
            f"in the median, up to {100 * spread[-1]:.0f} %); their figures are the median of their best-agreeing "
            f"rounds, marked noisy")


def at_clocks(points: Sequence[dict]) -> Dict[str, float]:
    """Each build's clock in this report, for the builds some of whose
    point documents' figures were brought to it."""
    return {doc["profile"]["name"]: (r.get("rounds") or {})["at_clock_ghz"] for doc in points for r in doc["results"]
            if (r.get("rounds") or {}).get("at_clock_ghz")}


def clocks_text(clocks: Dict[str, float]) -> str:
    """Builds' clocks as the page and the summary print them: "avx 3.25,
    avx512_fma 3.20 GHz"."""
    return ", ".join(f"{build} {clock:.2f}" for build, clock in clocks.items()) + " GHz"


def spread_text(spread: Optional[float]) -> str:
    """A spread as the page and the summary print it: "± 3 %", "± 0.4 %";
    "-" for a figure of one round."""
    if spread is None:
        return "-"
    percent = 100 * spread
    return f"± {percent:.1f} %" if percent < 9.95 else f"± {percent:.0f} %"
