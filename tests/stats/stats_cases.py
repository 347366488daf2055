#!/usr/bin/env python3
"""Statistics mode of one roofline program.

Every case runs the program as a user would, under the name ./roofline:

- the long options: good and bad values of each, the option parser's
  diagnostics, which options turn statistics mode on, --help and --version.
  A failure exits with status 1, says why on standard error and leaves
  standard output empty;
- the size and the run count: every failing command line of cli_cases.py
  fails the same way in statistics mode, and its good ones are measured with
  the size and run count they announce;
- the figures of a run in each output. JSON is read by a strict parser and
  held to its full schema; CSV is read as CSV, row by row against its header,
  and set against the JSON of the same command line; the table is read column
  by column. In all three the rates follow from the per-element costs, the
  array size and the times; the times are ordered; the calls per sample are a
  power of two; the kernels are those of the plain run, in its order, the
  two sink kernels come only with --all and the sweep only with --sweep.
  Each result says what bounds its kernel. Every output is UTF-8;
- the placement the OpenMP runtime runs with, where it rejected OMP_PLACES
  or OMP_PROC_BIND (bad values, a value that is no UTF-8, places outside the
  CPUs the process may run on): the settings in force, the rejection in each
  output and the one warning line on standard error.

No check depends on how fast anything ran. On a shared machine the figures
are noise; the relations between them are not.

The figures, the placement and --version depend on the program's own
kernels and build, so CTest runs them against every program. The option
parser's cases (the long options and their messages, the size and the run
count, which options turn statistics mode on, --help, --version among other
options) are the shared driver's: with --parser-cases they run too, and
CTest gives that option to one program (see cli_cases.py).

    stats_cases.py PROGRAM --expect-version VERSION --expect-profile NAME [--parser-cases]
"""

import argparse
import csv
import io
import json
import math
import os
import pty
import re
import subprocess
import sys
import threading
from fractions import Fraction
from typing import Dict, List, NamedTuple, Optional, Tuple

sys.dont_write_bytecode = True  # the test leaves nothing behind in the source tree
sys.path[:0] = [os.path.join(os.path.dirname(__file__), "..", folder) for folder in ("cli", "common")]
import cli_cases as cli  # noqa: E402  (after the bytecode switch on purpose)
import kernel_expectations  # noqa: E402
import kernel_table  # noqa: E402

ARGV0 = cli.ARGV0

# Samples of a millisecond keep a run of the five kernels around a tenth of a
# second. Nothing below depends on the samples lasting that long.
FAST = "--min-time=0.001"
DEFAULT_MIN_TIME = 0.01

# The plain run's kernels under its labels, in its order; the two sink
# kernels follow them with --all.
PLAIN_LABELS = cli.SECTION_LABELS
# The kernels of each set and each kernel's row, from the build's kernel
# table (roofline_kernels.json beside the program): filled by
# use_kernel_table. The sweep follows with --sweep: F FLOPs per element in
# place, so F/16 FLOPs per byte, the figure its label names.
PLAIN_KERNELS: List[str] = []
SINK_KERNELS: List[str] = []
SWEEP_FLOPS: Dict[str, int] = {}
SWEEP_KERNELS: List[str] = []
# Each kernel's row: what the program must report as its cost; and the
# bound each kernel is expected to report (kernel_expectations.py).
ROWS: Dict[str, dict] = {}
BOUND: Dict[str, str] = {}


def use_kernel_table(program: str) -> List[str]:
    """Reads the kernel table beside the program; the problems of a table
    whose plain run does not carry the plain run's labels in their order."""
    kernels = kernel_table.load(program)
    ROWS.update({k["name"]: k for k in kernels})
    BOUND.update({name: e.bound for name, e in kernel_expectations.expectations(kernels).items()})
    PLAIN_KERNELS.extend(k["name"] for k in kernel_table.of_set(kernels, "plain"))
    SINK_KERNELS.extend(k["name"] for k in kernel_table.of_set(kernels, "sink"))
    SWEEP_FLOPS.update({k["name"]: k["flops"] for k in kernel_table.of_set(kernels, "sweep")})
    SWEEP_KERNELS.extend(SWEEP_FLOPS)
    labels = [k["label"] for k in kernel_table.of_set(kernels, "plain")]
    return [] if labels == PLAIN_LABELS else [f"the kernel table's plain run is {labels}, not {PLAIN_LABELS}"]

# The build's field list (roofline_fields.json beside the program), from
# which the report writes the programs' CSV columns: filled by
# use_field_list, and held against every JSON and CSV output.
FIELD_LIST: Dict[str, List[str]] = {}


def use_field_list(program: str) -> List[str]:
    """Reads the field list beside the program; its problems."""
    path = os.path.join(os.path.dirname(program), "roofline_fields.json")
    try:
        with open(path, encoding="utf-8") as f:
            listed = json.load(f)
        FIELD_LIST.update({key: list(listed[key]) for key in ("results", "run", "facts")})
    except (OSError, ValueError, KeyError, TypeError) as e:
        return [f"cannot read the field list {path}: {e}"]
    return []


def field_list_problems(doc: dict) -> List[str]:
    """Where a JSON document's run and results are not the field list's."""
    problems = []
    if list(doc["run"]) != FIELD_LIST["run"]:
        problems.append(f"the run holds {list(doc['run'])}, the field list {FIELD_LIST['run']}")
    for i, result in enumerate(doc["results"]):
        if list(result) != FIELD_LIST["results"]:
            problems.append(f"result {i} holds {list(result)}, the field list {FIELD_LIST['results']}")
    return problems


# The FLOPs per byte that a plain-run label names by its first word.
LABEL_INTENSITY = {"1/16": Fraction(1, 16), "1/8": Fraction(1, 8), "8": Fraction(1)}

FORMAT_MESSAGE = "Unknown format {}; use table, csv or json"
THREADS_MESSAGE = "Thread count must be between 1 and 4096"
MIN_TIME_MESSAGE = "Minimum sample time must be between 0.000001 and 10 seconds"
SWEEP_MAX_MESSAGE = "The sweep's maximum must be a power of two from 2 to 256 FLOPs per element"
WRITE_ERROR = cli.error_lines("Write error on standard output") + [cli.ENOSPC]

# A valid plain command line, to which each option case adds its option.
VALID = ["-s", "1", "-r", "1"]

# ---------------------------------------------------------------------------
# The schema of the JSON output. The kinds are those of JSON: an integer is a
# number without a fraction, "number or null" is a figure that may not exist.

INTEGER, NUMBER, NUMBER_OR_NULL, BOOLEAN, TEXT, TEXTS = (
    "integer", "number", "number or null", "boolean", "text", "list of texts")

RESULT_SCHEMA = {
    "label": TEXT, "kernel": TEXT,
    "flops_per_element": INTEGER, "bytes_read_per_element": INTEGER, "bytes_written_per_element": INTEGER,
    "intensity": NUMBER, "bound": TEXT, "calls_per_sample": INTEGER, "samples": INTEGER,
    "seconds_min": NUMBER, "seconds_median": NUMBER, "seconds_mean": NUMBER, "seconds_max": NUMBER, "cv": NUMBER,
    "gflops_best": NUMBER, "gflops_median": NUMBER, "gbytes_per_s_best": NUMBER, "gbytes_per_s_median": NUMBER,
    "flops_per_cycle": NUMBER_OR_NULL, "bytes_per_cycle": NUMBER_OR_NULL, "noisy": BOOLEAN,
    "held_up_retaken": INTEGER, "held_up_kept": INTEGER,
}
CACHE_SCHEMA = {"level": INTEGER, "type": TEXT, "size_bytes": INTEGER, "shared_by_cpus": INTEGER}
PROFILE_SCHEMA = {"name": TEXT, "vector_width": INTEGER, "fma_contraction": BOOLEAN, "required_features": TEXTS}
MACHINE_SCHEMA = {"cpu_model": TEXT, "logical_cpus": INTEGER, "clock_ghz": NUMBER_OR_NULL,
                  "timer_resolution_s": NUMBER, "caches": [CACHE_SCHEMA]}
RUN_SCHEMA = {"n": INTEGER, "bytes_per_array": INTEGER, "threads": INTEGER, "proc_bind": TEXT,
              "proc_bind_rejected": BOOLEAN, "places": TEXT, "places_rejected": BOOLEAN,
              "samples": INTEGER, "min_sample_time_s": NUMBER, "clock": TEXT, "huge_page_share": NUMBER_OR_NULL,
              "clock_ghz_loaded": NUMBER_OR_NULL, "clock_ghz_loaded_min": NUMBER_OR_NULL,
              "clock_ghz_loaded_max": NUMBER_OR_NULL}
DOCUMENT_SCHEMA = {"program": TEXT, "version": TEXT, "profile": PROFILE_SCHEMA, "machine": MACHINE_SCHEMA,
                   "run": RUN_SCHEMA, "results": [RESULT_SCHEMA]}

# The facts of a run as one flat set of names: the CSV's columns after the
# results. The profile's name is the column "profile", since a bare "name"
# would not say whose name it is; the caches are one text there.
PROFILE_NAME_COLUMN = "profile"
FACT_SCHEMA = {**{k: v for k, v in RUN_SCHEMA.items() if k != "samples"},
               PROFILE_NAME_COLUMN: TEXT,
               **{k: v for k, v in PROFILE_SCHEMA.items() if k != "name"},
               **{k: v for k, v in MACHINE_SCHEMA.items() if k != "caches"},
               "caches": TEXT}
# Columns a CSV row may carry beyond those facts.
OPTIONAL_FACT_SCHEMA = {"version": TEXT, "program": TEXT}
# Facts that are measured, and so may differ between two runs of one command
# line (how many huge pages a process gets depends on the memory's state).
MEASURED_FACTS = {"clock_ghz", "timer_resolution_s", "min_sample_time_s", "huge_page_share", "clock_ghz_loaded",
                  "clock_ghz_loaded_min", "clock_ghz_loaded_max"}

# How the cache summary begins where it holds no cache.
NO_CACHES = "cache sizes unknown"
PROC_BINDS = {"false", "true", "master", "primary", "close", "spread"}
CACHE_TYPES = {"Data", "Instruction", "Unified"}
FEATURES = {"AVX", "AVX2", "FMA3", "AVX-512F"}


def is_number(value) -> bool:
    return isinstance(value, (int, float)) and not isinstance(value, bool) and math.isfinite(value)


def kind_problem(value, kind) -> Optional[str]:
    ok = {
        INTEGER: isinstance(value, int) and not isinstance(value, bool),
        NUMBER: is_number(value),
        NUMBER_OR_NULL: value is None or is_number(value),
        BOOLEAN: isinstance(value, bool),
        TEXT: isinstance(value, str),
        TEXTS: isinstance(value, list) and all(isinstance(v, str) for v in value),
    }[kind]
    return None if ok else f"{value!r} is not {'an' if kind == INTEGER else 'a'} {kind}"


def schema_problems(value, schema, where: str) -> List[str]:
    """Everything in which a parsed JSON value departs from the schema: a
    missing or extra name, or a value of the wrong kind."""
    if isinstance(schema, dict):
        if not isinstance(value, dict):
            return [f"{where}: {value!r} is not an object"]
        problems = []
        missing = [k for k in schema if k not in value]
        extra = [k for k in value if k not in schema]
        if missing:
            problems.append(f"{where}: missing {', '.join(missing)}")
        if extra:
            problems.append(f"{where}: unexpected {', '.join(extra)}")
        for name, sub in schema.items():
            if name in value:
                problems += schema_problems(value[name], sub, f"{where}.{name}")
        return problems
    if isinstance(schema, list):
        if not isinstance(value, list):
            return [f"{where}: {value!r} is not a list"]
        return [p for i, item in enumerate(value) for p in schema_problems(item, schema[0], f"{where}[{i}]")]
    problem = kind_problem(value, schema)
    return [f"{where}: {problem}"] if problem else []


class NotJson(ValueError):
    pass


def strict_json(text: str):
    """The one JSON document of the text. Python's reader would accept NaN and
    Infinity and let a repeated name replace the first; JSON has neither."""
    def constant(name):
        raise NotJson(f"{name} is not a JSON value")

    def unique(pairs):
        names = [name for name, _ in pairs]
        repeated = sorted({name for name in names if names.count(name) > 1})
        if repeated:
            raise NotJson(f"repeated name {', '.join(repeated)}")
        return dict(pairs)

    return json.loads(text, parse_constant=constant, object_pairs_hook=unique)


# ---------------------------------------------------------------------------
# What a run must show, and the checks shared by the three outputs.

class Expect(NamedTuple):
    n: int
    samples: int
    threads: int = 1
    sinks: bool = False             # --all: the two sink kernels follow the five
    sweep: bool = False             # --sweep: the sweep follows them
    sweep_most: int = 256           # --sweep-max: the sweep's kernels up to this many FLOPs per element
    min_time: float = DEFAULT_MIN_TIME
    several_calls: bool = False     # calibration must have chosen k >= 2
    env: Dict[str, str] = {}        # set for the child on top of the usual environment
    # The placement in force, as the runtime reports it: the binding (None:
    # any OpenMP binding), the places, and which settings it rejected.
    proc_bind: Optional[str] = None
    places: str = "unset"
    places_rejected: bool = False
    proc_bind_rejected: bool = False
    stderr: List[str] = []          # the whole of standard error, line by line
    cpus: Optional[List[int]] = None  # the CPUs the child may run on; None: those of this process
    open_files: Optional[int] = None  # the child's limit of file descriptors; None: this process's
    caches: Optional[str] = None    # the cache summary of the table and CSV; None: any but empty


def close(actual: float, expected: float, rel: float = 1e-7, abs_tol: float = 0.0) -> bool:
    """Within rel of the larger magnitude, plus abs_tol for a figure printed to fixed decimals."""
    return abs(actual - expected) <= rel * max(abs(actual), abs(expected)) + abs_tol


def is_power_of_two(k: int) -> bool:
    return k >= 1 and k & (k - 1) == 0


def expected_kernels(expect: Expect) -> List[str]:
    sweep = [k for k in SWEEP_KERNELS if SWEEP_FLOPS[k] <= expect.sweep_most] if expect.sweep else []
    return PLAIN_KERNELS + (SINK_KERNELS if expect.sinks else []) + sweep


def kernel_list_problems(labels: List[str], kernels: List[str], expect: Expect) -> List[str]:
    problems = []
    if kernels != expected_kernels(expect):
        problems.append(f"kernels {kernels}, expected {expected_kernels(expect)}")
    if labels[:len(PLAIN_LABELS)] != PLAIN_LABELS:
        problems.append(f"labels {labels}, expected the plain run's {PLAIN_LABELS} first")
    if len(set(labels)) != len(labels) or not all(label.strip() for label in labels):
        problems.append(f"labels {labels} are not distinct and non-blank")
    return problems


def spread_problems(where: str, t_min: float, t_median: float, t_mean: float, t_max: float, cv: float,
                    samples: int, rel: float, cv_abs: float = 0.0) -> List[str]:
    """The order of the four times, and a coefficient of variation that the
    spread between the fastest and the slowest sample allows. rel is the
    relative precision of the times as printed, cv_abs the absolute precision
    of the coefficient of variation."""
    problems = []
    slack = rel * t_max
    if not (t_min > 0 and t_min <= t_median + slack and t_median <= t_max + slack):
        problems.append(f"{where}: not 0 < min {t_min} <= median {t_median} <= max {t_max}")
    if not (t_min <= t_mean + slack and t_mean <= t_max + slack):
        problems.append(f"{where}: mean {t_mean} outside [{t_min}, {t_max}]")
    if cv < 0:
        problems.append(f"{where}: cv {cv} is negative")
    if samples == 1:
        if cv != 0 or not close(t_min, t_max, rel):
            problems.append(f"{where}: one sample, yet min {t_min}, max {t_max}, cv {cv}")
        return problems
    if samples == 2 and not close(t_median, t_mean, rel):
        problems.append(f"{where}: the median {t_median} of two samples is not their mean {t_mean}")
    # Whether the deviation divides by samples or samples - 1: it lies between
    # range / sqrt(2 samples) (two extremes, the rest at the mean) and
    # range / 2 * sqrt(samples / (samples - 1)) (half at each extreme).
    spread = t_max - t_min
    deviation = cv * t_mean
    rounding = cv_abs * t_mean
    lowest = spread / math.sqrt(2 * samples)
    highest = spread / 2 * math.sqrt(samples / (samples - 1))
    if not (lowest * (1 - 1e-6) - slack <= deviation + rounding
            and deviation - rounding <= highest * (1 + 1e-6) + slack):
        problems.append(f"{where}: cv {cv} gives a deviation of {deviation} s, outside [{lowest}, {highest}]"
                        f" for samples from {t_min} to {t_max}")
    return problems


def per_cycle_clock(facts: dict) -> Optional[float]:
    """The clock the per-cycle figures are taken at: the team's under the
    build's arithmetic, or the one at rest where that was not measured."""
    return facts["clock_ghz_loaded"] if facts["clock_ghz_loaded"] is not None else facts["clock_ghz"]


def record_problems(records: List[dict], expect: Expect, n: int, clock_ghz: Optional[float]) -> List[str]:
    """The per-kernel results of JSON or CSV, under the JSON names."""
    problems = kernel_list_problems([r["label"] for r in records], [r["kernel"] for r in records], expect)
    for r in records:
        where = r["label"]
        flops, read, written = r["flops_per_element"], r["bytes_read_per_element"], r["bytes_written_per_element"]
        if flops <= 0 or read < 0 or written < 0 or read + written <= 0:
            problems.append(f"{where}: per-element cost {flops} FLOPs, {read} B read, {written} B written")
            continue
        moved = read + written
        if not close(r["intensity"], flops / moved):
            problems.append(f"{where}: intensity {r['intensity']}, but {flops} FLOPs over {moved} B")
        named = LABEL_INTENSITY[where.split()[0]] if where in PLAIN_LABELS else None
        if named is not None and not close(r["intensity"], float(named)):
            problems.append(f"{where}: intensity {r['intensity']} is not the label's {named}")
        if r["kernel"] in SWEEP_FLOPS:
            figure = Fraction(where.split()[0])
            if (flops, read, written) != (SWEEP_FLOPS[r["kernel"]], 8, 8) or figure != Fraction(flops, 16):
                problems.append(f"{where}: {flops} FLOPs, {read} B read, {written} B written per element, "
                                f"expected {SWEEP_FLOPS[r['kernel']]}, 8 and 8 at the label's {figure} FLOP/B")
        if r["bound"] != BOUND.get(r["kernel"]):
            problems.append(f"{where}: bound {r['bound']!r}, expected {BOUND.get(r['kernel'])!r}")
        row = ROWS.get(r["kernel"], {})
        if (where, flops, read, written) != tuple(row.get(key) for key in ("label", "flops", "bytes_read",
                                                                          "bytes_written")):
            problems.append(f"{where}: {flops} FLOPs, {read} B read, {written} B written per element, but the "
                            f"kernel table's row of {r['kernel']} is {row}")
        if r["samples"] != expect.samples:
            problems.append(f"{where}: {r['samples']} samples, expected {expect.samples}")
        k = r["calls_per_sample"]
        if not is_power_of_two(k):
            problems.append(f"{where}: {k} calls per sample is not a power of two")
        elif expect.several_calls and k < 2:
            problems.append(f"{where}: calibration kept {k} call per sample for a tiny array")
        t_min, t_median, t_mean, t_max = (r[f"seconds_{s}"] for s in ("min", "median", "mean", "max"))
        # Nine significant digits: each printed figure is within 5e-9 of its value.
        problems += spread_problems(where, t_min, t_median, t_mean, t_max, r["cv"], expect.samples, 3e-8)
        if t_min <= 0 or t_median <= 0:
            continue
        for name, per_element, seconds in (("gflops_best", flops, t_min), ("gflops_median", flops, t_median),
                                           ("gbytes_per_s_best", moved, t_min),
                                           ("gbytes_per_s_median", moved, t_median)):
            expected = per_element * n / seconds * 1e-9
            if not close(r[name], expected):
                problems.append(f"{where}: {name} {r[name]}, but {per_element} x {n} / {seconds} s is {expected:.9g}")
        for name, per_element in (("flops_per_cycle", flops), ("bytes_per_cycle", moved)):
            if clock_ghz is None:
                if r[name] is not None:
                    problems.append(f"{where}: {name} {r[name]} without a measured clock")
                continue
            # Per cycle of each of the team's cores.
            expected = per_element * n / (t_min * clock_ghz * 1e9 * expect.threads)
            if r[name] is None or not close(r[name], expected):
                problems.append(f"{where}: {name} {r[name]}, but {per_element} x {n} over {t_min} s at "
                                f"{clock_ghz} GHz on {expect.threads} thread(s) is {expected:.9g}")
        if r["noisy"] != (r["cv"] > 0.05):
            problems.append(f"{where}: noisy is {r['noisy']} with a cv of {r['cv']}")
    return problems


def child_environment(expect: Expect) -> Dict[str, str]:
    env = cli.child_environment()
    env.update(expect.env)
    return env


def min_time_problems(reported: float, requested: float, resolution: float) -> List[str]:
    """The sample floor is the one asked for, raised only where that would be
    under a thousand ticks of the clock."""
    if resolution * 1000 > requested:
        ok = reported >= requested * (1 - 1e-9)
    else:
        ok = close(reported, requested, 1e-9)
    return [] if ok else [f"minimum sample time {reported} s for a requested {requested} s "
                          f"on a clock of {resolution} s"]


def transparent_huge_pages_off() -> bool:
    """Whether this kernel gives no process transparent huge pages."""
    try:
        with open("/sys/kernel/mm/transparent_hugepage/enabled") as f:
            return "[never]" in f.read()
    except OSError:
        return False


def huge_page_problems(share) -> List[str]:
    """The share of the arrays' mappings in 2 MiB pages: unknown, or 0 to 1,
    and nil where the kernel has transparent huge pages off."""
    if share is None:
        return []
    if not 0 <= share <= 1:
        return [f"huge page share {share}"]
    if share > 0 and transparent_huge_pages_off():
        return [f"huge page share {share}, but transparent huge pages are off"]
    return []


def fact_problems(facts: dict, expect: Expect, version: str, profile: str) -> List[str]:
    """The run, profile and machine facts, flattened under the CSV's names."""
    problems = []

    def want(name, expected):
        if facts[name] != expected:
            problems.append(f"{name} {facts[name]!r}, expected {expected!r}")

    want("n", expect.n)
    want("bytes_per_array", 8 * expect.n)
    want("threads", expect.threads)
    want(PROFILE_NAME_COLUMN, profile)
    if "version" in facts:
        want("version", version)
    if "samples" in facts:
        want("samples", expect.samples)
    want("places", expect.places)
    want("places_rejected", expect.places_rejected)
    want("proc_bind_rejected", expect.proc_bind_rejected)
    if expect.proc_bind is not None:
        want("proc_bind", expect.proc_bind)
    elif facts["proc_bind"] not in PROC_BINDS:
        problems.append(f"proc_bind {facts['proc_bind']!r} is no OpenMP binding")
    if not facts["clock"]:
        problems.append("the clock is not named")
    if facts["vector_width"] < 1:
        problems.append(f"vector width {facts['vector_width']}")
    if not set(facts["required_features"]) <= FEATURES:
        problems.append(f"required features {facts['required_features']}")
    if facts["logical_cpus"] < 1:
        problems.append(f"{facts['logical_cpus']} logical CPUs")
    if facts["clock_ghz"] is not None and facts["clock_ghz"] <= 0:
        problems.append(f"clock {facts['clock_ghz']} GHz")
    loaded = [facts[k] for k in ("clock_ghz_loaded_min", "clock_ghz_loaded", "clock_ghz_loaded_max")]
    if None not in loaded and not 0 < loaded[0] <= loaded[1] <= loaded[2]:
        problems.append(f"the team's loaded clock: min, median, max {loaded} GHz")
    problems += huge_page_problems(facts["huge_page_share"])
    if facts["timer_resolution_s"] <= 0:
        problems.append(f"timer resolution {facts['timer_resolution_s']} s")
    else:
        problems += min_time_problems(facts["min_sample_time_s"], expect.min_time, facts["timer_resolution_s"])
    return problems


# ---------------------------------------------------------------------------
# The three outputs

def flat_facts(doc: dict) -> dict:
    facts = {k: v for k, v in doc["run"].items()}
    facts.update({k: v for k, v in doc["machine"].items() if k != "caches"})
    facts.update({k: v for k, v in doc["profile"].items() if k != "name"})
    facts[PROFILE_NAME_COLUMN] = doc["profile"]["name"]
    facts["version"] = doc["version"]
    facts["program"] = doc["program"]
    return facts


def json_problems(stdout: str, expect: Expect, version: str, profile: str) -> Tuple[List[str], Optional[dict]]:
    try:
        doc = strict_json(stdout)
    except ValueError as e:
        return [f"stdout is not one JSON document: {e}"], None
    problems = schema_problems(doc, DOCUMENT_SCHEMA, "$")
    if problems:
        return problems, None
    if not stdout.endswith("\n"):
        problems.append("stdout does not end in a newline")
    if doc["program"] != "roofline":
        problems.append(f"program {doc['program']!r}")
    facts = flat_facts(doc)
    problems += field_list_problems(doc)
    problems += fact_problems(facts, expect, version, profile)
    for i, cache in enumerate(doc["machine"]["caches"]):
        if cache["level"] < 1 or cache["type"] not in CACHE_TYPES or cache["size_bytes"] <= 0 \
                or cache["shared_by_cpus"] < 1:
            problems.append(f"machine.caches[{i}]: {cache}")
    if expect.caches is not None and (expect.caches.startswith(NO_CACHES) != (doc["machine"]["caches"] == [])):
        problems.append(f"machine.caches {doc['machine']['caches']}, where the summary reads {expect.caches!r}")
    problems += record_problems(doc["results"], expect, expect.n, per_cycle_clock(facts))
    return problems, doc


DECIMAL = re.compile(r"-?(?:[0-9]+\.?[0-9]*|\.[0-9]+)(?:[eE][-+]?[0-9]+)?")


def csv_value(cell: str, kind: str):
    """A CSV cell read as the JSON kind of its column; ValueError if it is not one."""
    if kind == INTEGER:
        if not re.fullmatch(r"-?[0-9]+", cell):
            raise ValueError(f"{cell!r} is not an integer")
        return int(cell)
    if kind == NUMBER_OR_NULL and cell == "":
        return None
    if kind in (NUMBER, NUMBER_OR_NULL):
        if not DECIMAL.fullmatch(cell):
            raise ValueError(f"{cell!r} is not a number")
        return float(cell)
    if kind == BOOLEAN:
        if cell not in ("true", "false"):
            raise ValueError(f"{cell!r} is not true or false")
        return cell == "true"
    if kind == TEXTS:
        return cell.split()
    return cell


def csv_problems(stdout: str, expect: Expect, version: str, profile: str,
                 reference: Optional[dict]) -> List[str]:
    """The CSV, and its agreement with the JSON document `reference` of the
    same command line, where there is one."""
    if not stdout.endswith("\n"):
        return ["stdout does not end in a newline"]
    rows = list(csv.reader(io.StringIO(stdout, newline="")))
    if not rows:
        return ["no header row"]
    header, body = rows[0], rows[1:]
    problems = []
    repeated = sorted({name for name in header if header.count(name) > 1})
    if repeated:
        problems.append(f"columns named twice: {repeated}")
    kernels = len(expected_kernels(expect))
    if len(body) != kernels:
        problems.append(f"{len(body)} rows, expected one per kernel ({kernels})")
    for i, row in enumerate(body):
        if len(row) != len(header):
            problems.append(f"row {i + 1}: {len(row)} columns under a header of {len(header)}")
    listed = FIELD_LIST["results"] + FIELD_LIST["run"][:-1] + FIELD_LIST["facts"]
    if header != listed:
        problems.append(f"the header {header} is not the field list's columns {listed}")
    result_columns = header[:len(RESULT_SCHEMA)]
    if set(result_columns) != set(RESULT_SCHEMA):
        problems.append(f"the first columns {result_columns} are not the JSON result fields {list(RESULT_SCHEMA)}")
    fact_columns = header[len(RESULT_SCHEMA):]
    unknown = [c for c in fact_columns if c not in FACT_SCHEMA and c not in OPTIONAL_FACT_SCHEMA]
    missing = [c for c in FACT_SCHEMA if c not in fact_columns]
    if unknown:
        problems.append(f"columns without a JSON field: {unknown}")
    if missing:
        problems.append(f"facts missing: {missing}")
    if problems:
        return problems

    schema = {**RESULT_SCHEMA, **FACT_SCHEMA, **OPTIONAL_FACT_SCHEMA}
    records, facts_per_row = [], []
    for i, row in enumerate(body):
        try:
            values = {name: csv_value(cell, schema[name]) for name, cell in zip(header, row)}
        except ValueError as e:
            return [f"row {i + 1}: {e}"]
        records.append({name: values[name] for name in RESULT_SCHEMA})
        facts_per_row.append({name: values[name] for name in fact_columns})
    for i, facts in enumerate(facts_per_row[1:], 2):
        if facts != facts_per_row[0]:
            problems.append(f"row {i}: the run's facts differ from row 1's")
    facts = dict(facts_per_row[0], samples=records[0]["samples"])
    if not facts["caches"]:
        problems.append("the caches column is empty")
    if expect.caches is not None and facts["caches"] != expect.caches:
        problems.append(f"caches {facts['caches']!r}, expected {expect.caches!r}")
    problems += fact_problems(facts, expect, version, profile)
    problems += record_problems(records, expect, expect.n, per_cycle_clock(facts))

    if reference is not None:
        # What does not depend on timing reads the same in both outputs.
        json_facts = flat_facts(reference)
        for name in fact_columns:
            if name in MEASURED_FACTS or name == "caches":
                continue
            if facts[name] != json_facts[name]:
                problems.append(f"{name}: CSV {facts[name]!r}, JSON {json_facts[name]!r}")
        timed = {"calls_per_sample", "seconds_min", "seconds_median", "seconds_mean", "seconds_max", "cv",
                 "gflops_best", "gflops_median", "gbytes_per_s_best", "gbytes_per_s_median", "flops_per_cycle",
                 "bytes_per_cycle", "noisy", "held_up_retaken", "held_up_kept"}
        for row, (mine, theirs) in enumerate(zip(records, reference["results"]), 1):
            for name in RESULT_SCHEMA:
                if name not in timed and mine[name] != theirs[name]:
                    problems.append(f"row {row}: {name} CSV {mine[name]!r}, JSON {theirs[name]!r}")
    return problems


# The table's columns after the label and the kernel, as its header names them.
TABLE_COLUMNS = ["best GB/s", "best GFLOP/s", "median GB/s", "median GFLOP/s", "FLOP/B", "FLOP", "B",
                 "calls/sample", "min s", "median s", "mean s", "max s", "cv %", "FLOP/cycle", "B/cycle"]


def table_number(text: str) -> float:
    if not DECIMAL.fullmatch(text):
        raise ValueError(f"{text!r} is not a number")
    return float(text)


def table_problems(stdout: str, expect: Expect, version: str, profile: str) -> List[str]:
    """The table, read column by column. Its figures are rounded for reading:
    times to five significant digits, rates to hundredths, so the relations
    between them hold within that rounding."""
    lines = cli.lines_of(stdout)
    if not lines or not all(line.endswith("\n") for line in lines):
        return ["stdout does not end in a newline"]
    lines = [line[:-1] for line in lines]
    headers = [i for i, line in enumerate(lines) if re.match(r"label +kernel ", line)]
    if len(headers) != 1:
        return [f"{len(headers)} column header lines"]
    h = headers[0]
    preface, header, rows = "\n".join(lines[:h]), lines[h], lines[h + 1:]
    problems = []
    if not re.match(rf"roofline {re.escape(version)}\b.*\b{re.escape(profile)}\b", lines[0]):
        problems.append(f"first line {lines[0]!r} does not name version {version} and profile {profile}")
    position = header.index("kernel") + len("kernel")
    for column in TABLE_COLUMNS:
        found = header.find(" " + column, position)
        if found < 0:
            problems.append(f"column header {header!r} lacks {column!r} where expected")
            break
        position = found + 1 + len(column)

    facts = re.search(r"n = ([0-9]+), ([0-9]+) bytes per array; ([0-9]+) threads?\b", preface)
    if not facts:
        return problems + [f"no array line in {preface!r}"]
    n, per_array, threads = (int(g) for g in facts.groups())
    if (n, per_array, threads) != (expect.n, 8 * expect.n, expect.threads):
        problems.append(f"n = {n}, {per_array} bytes, {threads} threads; expected {expect.n}, {8 * expect.n}, "
                        f"{expect.threads}")
    if expect.caches is not None and f"\ncaches: {expect.caches}\n" not in preface + "\n":
        problems.append(f"no line 'caches: {expect.caches}' in {preface!r}")
    sampling = re.search(r"samples: ([0-9]+) per kernel, each at least ([0-9.]+) s .*resolution ([0-9.e+-]+) s",
                         preface)
    if not sampling:
        return problems + [f"no samples line in {preface!r}"]
    if int(sampling.group(1)) != expect.samples:
        problems.append(f"{sampling.group(1)} samples per kernel, expected {expect.samples}")
    # The floor is printed to the microsecond.
    floor, resolution = float(sampling.group(2)), float(sampling.group(3))
    if resolution * 1000 <= expect.min_time and abs(floor - expect.min_time) > 5e-7:
        problems.append(f"minimum sample time {floor} s, expected {expect.min_time} s")
    pages = re.search(r"^pages: (?:([0-9.]+) % of the arrays' mappings|not known how much of the arrays' mappings is) "
                      r"in 2 MiB pages$", preface, re.M)
    if not pages:
        problems.append(f"no pages line in {preface!r}")
    elif pages.group(1) is not None:
        problems += huge_page_problems(float(pages.group(1)) / 100)
    placement = re.search(r"proc_bind (\S+), places (\S+)$", preface, re.M)
    if not placement:
        problems.append(f"no proc_bind and places in {preface!r}")
    else:
        if placement.group(2) != expect.places:
            problems.append(f"places {placement.group(2)!r}, expected {expect.places!r}")
        if expect.proc_bind is not None and placement.group(1) != expect.proc_bind:
            problems.append(f"proc_bind {placement.group(1)!r}, expected {expect.proc_bind!r}")
    rejected = " and ".join(name for name, flag in (("OMP_PLACES", expect.places_rejected),
                                                    ("OMP_PROC_BIND", expect.proc_bind_rejected)) if flag)
    said = re.search(r"^placement: the OpenMP runtime rejected (.*?);", preface, re.M)
    if (said.group(1) if said else "") != rejected:
        problems.append(f"the table says the runtime rejected {said.group(1) if said else 'nothing'!r}, "
                        f"expected {rejected or 'nothing'!r}")
    clock = (re.search(r"clock under this build's arithmetic: ([0-9.]+) GHz", preface)
             or re.search(r"clock ([0-9.]+) GHz", preface))
    clock_ghz = float(clock.group(1)) if clock else None

    labels, kernels = [], []
    for row in rows:
        at = row.find(" kernel_")
        fields = row[at + 1:].split() if at > 0 else []
        if len(fields) < 1 + len(TABLE_COLUMNS):
            problems.append(f"row {row!r} does not hold a label, a kernel and {len(TABLE_COLUMNS)} figures")
            continue
        label = row[:at].strip()
        labels.append(label)
        kernels.append(fields[0])
        note = " ".join(fields[1 + len(TABLE_COLUMNS):])
        if note and not re.fullmatch(r"(noisy: cv above 5 %)?( ?held up: \d+ samples? taken again, \d+ kept)?",
                                     note):
            problems.append(f"{label}: trailing {note!r}")
        try:
            v = dict(zip(TABLE_COLUMNS, fields[1:1 + len(TABLE_COLUMNS)]))
            flops, moved, k = int(v["FLOP"]), int(v["B"]), int(v["calls/sample"])
            figures = {c: table_number(v[c]) for c in TABLE_COLUMNS
                       if c not in ("FLOP", "B", "calls/sample", "FLOP/cycle", "B/cycle")}
            per_cycle = {c: None if v[c] == "-" else table_number(v[c]) for c in ("FLOP/cycle", "B/cycle")}
        except ValueError as e:
            problems.append(f"{label}: {e}")
            continue
        if flops <= 0 or moved <= 0:
            problems.append(f"{label}: {flops} FLOPs over {moved} B")
            continue
        if abs(figures["FLOP/B"] - flops / moved) > 5e-5 + 1e-12:
            problems.append(f"{label}: FLOP/B {figures['FLOP/B']}, but {flops} FLOPs over {moved} B")
        if label in PLAIN_LABELS and abs(figures["FLOP/B"] - LABEL_INTENSITY[label.split()[0]]) > 5e-5:
            problems.append(f"{label}: FLOP/B {figures['FLOP/B']} is not the label's")
        if not is_power_of_two(k):
            problems.append(f"{label}: {k} calls per sample is not a power of two")
        elif expect.several_calls and k < 2:
            problems.append(f"{label}: calibration kept {k} call per sample for a tiny array")
        t = [figures[c] for c in ("min s", "median s", "mean s", "max s")]
        cv_percent = figures["cv %"]
        # The table prints cv % to two decimals.
        problems += spread_problems(label, *t, cv_percent / 100, expect.samples, 1e-4, 0.005 / 100)
        if t[0] <= 0 or t[1] <= 0:
            continue
        for column, per_element, seconds in (("best GB/s", moved, t[0]), ("best GFLOP/s", flops, t[0]),
                                             ("median GB/s", moved, t[1]), ("median GFLOP/s", flops, t[1])):
            expected = per_element * n / seconds * 1e-9
            if not close(figures[column], expected, 1e-4, 0.0051):
                problems.append(f"{label}: {column} {figures[column]}, but {per_element} x {n} / {seconds} s "
                                f"is {expected:.4f}")
        for column, per_element in (("FLOP/cycle", flops), ("B/cycle", moved)):
            if clock_ghz is None:
                if per_cycle[column] is not None:
                    problems.append(f"{label}: {column} {per_cycle[column]} without a measured clock")
                continue
            # The clock is printed to hundredths of a GHz.
            expected = per_element * n / (t[0] * clock_ghz * 1e9 * expect.threads)
            if per_cycle[column] is None or not close(per_cycle[column], expected, 1e-4 + 0.006 / clock_ghz,
                                                      0.00051):
                problems.append(f"{label}: {column} {per_cycle[column]}, expected about {expected:.3f}")
    problems += kernel_list_problems(labels, kernels, expect)
    return problems


# ---------------------------------------------------------------------------
# Running the program

def run(program: str, args: List[str], env: Dict[str, str] = {}, stdout_path: Optional[str] = None,
        open_files: Optional[int] = None) -> cli.Outcome:
    return cli.run_program(program, args, stdout_path, env, open_files)


def finished_problems(outcome: cli.Outcome, status: int = 0, stderr_empty: bool = True) -> List[str]:
    if outcome.abnormal:
        return [outcome.abnormal]
    problems = []
    if outcome.status != status:
        problems.append(f"exit status {outcome.status}, expected {status}")
        if outcome.stderr:
            problems.append(f"stderr: {outcome.stderr!r}")
    elif stderr_empty and outcome.stderr:
        # Standard error is a pipe here, not a terminal: a good run leaves it empty.
        problems.append(f"stderr not empty: {outcome.stderr!r}")
    return problems


class Checker:
    """Runs measurement cases against one program and keeps the JSON of each
    command line for the CSV of the same command line."""

    def __init__(self, program: str, version: str, profile: str):
        self.program, self.version, self.profile = program, version, profile

    def output_problems(self, fmt: str, stdout: str, expect: Expect,
                        reference: Optional[dict] = None) -> Tuple[List[str], Optional[dict]]:
        if fmt == "json":
            return json_problems(stdout, expect, self.version, self.profile)
        if fmt == "csv":
            return csv_problems(stdout, expect, self.version, self.profile, reference), None
        return table_problems(stdout, expect, self.version, self.profile), None

    def measured(self, args: List[str], fmt: str, expect: Expect,
                 reference: Optional[dict] = None) -> Tuple[List[str], Optional[dict]]:
        own_cpus = os.sched_getaffinity(0)
        if expect.cpus is not None:
            os.sched_setaffinity(0, expect.cpus)  # the child inherits it
        try:
            outcome = run(self.program, args, expect.env, open_files=expect.open_files)
        finally:
            os.sched_setaffinity(0, own_cpus)
        problems = finished_problems(outcome, stderr_empty=False)
        if problems:
            return problems, None
        problems = [f"stderr: {p}" for p in cli.stream_problems(expect.stderr, outcome.stderr)]
        try:
            outcome.stdout_bytes.decode("utf-8")
        except UnicodeDecodeError as e:
            problems.append(f"stdout is not UTF-8: {e}")
        more, doc = self.output_problems(fmt, outcome.stdout, expect, reference)
        return problems + more, doc


# ---------------------------------------------------------------------------
# The option table: command lines that fail, with their whole output.

Case = cli.Case


def bad_value(args: List[str], message: str) -> Case:
    return Case(args, 1, [], cli.error_lines(message))


LONG_VALUE = "".join(chr(ord("a") + i % 26) for i in range(500))
HUGE = cli.HUGE

BAD_FORMATS = ["xml", "", "JSON", "Table", "json ", " csv", "csv,json", "tab", "jsonl", LONG_VALUE]
BAD_THREADS = ["0", "-0", "-1", "4097", "65536", "4294967297", HUGE, "-" + HUGE, "abc", "", " ", "+", "-",
               "2x", "2.5", "1e3", "0x10", "8 ", "4,2"]
# Decimal seconds only: not hexadecimal (which strtod would take, and whose
# first digit passes for a decimal one), infinities or NaNs in any spelling.
BAD_MIN_TIMES = ["0", "-0", "-0.001", "0.0000009", "1e-7", "10.000001", "11", "1e400", "1e-400", "nan", "inf",
                 "-inf", "abc", "", " ", ".", "-", "0.01s", "0.01 ", "1,5", "1e", "0.001x",
                 "0x1p-10", "0X1P-10", "0x.1p-3", "0x1", "0x0.01", "1e-0x1", "+0.01", "infinity", "NAN", "1e+", ".e1",
                 "1..0", "1.0.0"]
# Powers of two from 2 to 256 only.
BAD_SWEEP_MAX = ["0", "1", "3", "6", "255", "512", "-2", "+8", "8.0", "0x8", "", " ", "8 ", "abc", HUGE]

OPTION_CASES: List[Case] = []
for option, values, message in (("--format", BAD_FORMATS, FORMAT_MESSAGE.format),
                                ("--threads", BAD_THREADS, lambda _: THREADS_MESSAGE),
                                ("--min-time", BAD_MIN_TIMES, lambda _: MIN_TIME_MESSAGE),
                                ("--sweep-max", BAD_SWEEP_MAX, lambda _: SWEEP_MAX_MESSAGE)):
    for value in values:
        # The value attached and after a valid command line, and as the next
        # argument before it.
        OPTION_CASES.append(bad_value(VALID + [f"{option}={value}"], message(value)))
        OPTION_CASES.append(bad_value([option, value] + VALID, message(value)))

OPTION_CASES += [
    # A bad value is not mended by a good one, before or after it.
    bad_value(["--threads=0", "--threads=2"] + VALID, THREADS_MESSAGE),
    bad_value(["--threads=2", "--threads=0"] + VALID, THREADS_MESSAGE),
    bad_value(["--format=json", "--format=xml"] + VALID, FORMAT_MESSAGE.format("xml")),
    bad_value(["--min-time=1", "--min-time=0"] + VALID, MIN_TIME_MESSAGE),
    # Each option is checked in its own terms, whatever the others say.
    bad_value(["--all", "--format=csv", "--threads=4097"] + VALID, THREADS_MESSAGE),
]

# A value the options accept lets the run go on to the size check, which
# fails here: that shows the value was taken, without timing anything.
ACCEPTED = [("--threads", ["1", "4096", "08", "2"]),
            ("--min-time", ["10", "10.0", "1E1", "0.000001", "1e-6", "0.5"]),
            ("--format", ["table", "csv", "json"]),
            ("--sweep-max", ["2", "256", "016"])]
for option, values in ACCEPTED:
    for value in values:
        OPTION_CASES.append(cli.usage_error([f"{option}={value}", "-s", "0", "-r", "1"]))
        OPTION_CASES.append(cli.usage_error([option, value, "-s", "0", "-r", "1"]))

OPTION_CASES += [
    # Unknown long options and misused known ones: the parser's diagnostic,
    # then the usage text.
    cli.option_error(VALID + ["--bogus"], "unrecognized option '--bogus'"),
    cli.option_error(VALID + ["--statistics"], "unrecognized option '--statistics'"),
    cli.option_error(VALID + ["--Stats"], "unrecognized option '--Stats'"),
    cli.option_error(VALID + ["--format-json"], "unrecognized option '--format-json'"),
    cli.option_error(VALID + ["--threads8"], "unrecognized option '--threads8'"),
    # Only whole names are options: a prefix that the C library would take
    # for the option it abbreviates is unknown, as it is to the plain parser.
    cli.option_error(VALID + ["--s"], "unrecognized option '--s'"),
    cli.option_error(VALID + ["--stat"], "unrecognized option '--stat'"),
    cli.option_error(VALID + ["--h"], "unrecognized option '--h'"),
    cli.option_error(VALID + ["--vers"], "unrecognized option '--vers'"),
    cli.option_error(VALID + ["--al"], "unrecognized option '--al'"),
    cli.option_error(VALID + ["--form=json"], "unrecognized option '--form=json'"),
    cli.option_error(VALID + ["--thr", "2"], "unrecognized option '--thr'"),
    cli.option_error(VALID + ["--min-t=0.5"], "unrecognized option '--min-t=0.5'"),
    cli.option_error(VALID + ["--stats=1"], "option '--stats' doesn't allow an argument"),
    cli.option_error(VALID + ["--all=yes"], "option '--all' doesn't allow an argument"),
    cli.option_error(VALID + ["--sweep=2"], "option '--sweep' doesn't allow an argument"),
    cli.option_error(VALID + ["--swe"], "unrecognized option '--swe'"),
    # Both --sweep and --sweep-max begin so: still unknown, not ambiguous.
    cli.option_error(VALID + ["--sw"], "unrecognized option '--sw'"),
    cli.option_error(VALID + ["--swee=8"], "unrecognized option '--swee=8'"),
    cli.option_error(VALID + ["--sweep-m=8"], "unrecognized option '--sweep-m=8'"),
    cli.option_error(VALID + ["--sweep-max"], "option '--sweep-max' requires an argument"),
    cli.option_error(VALID + ["--help=me"], "option '--help' doesn't allow an argument"),
    cli.option_error(VALID + ["--version=2"], "option '--version' doesn't allow an argument"),
    cli.option_error(VALID + ["--format"], "option '--format' requires an argument"),
    cli.option_error(VALID + ["--threads"], "option '--threads' requires an argument"),
    cli.option_error(VALID + ["--min-time"], "option '--min-time' requires an argument"),
    # An unknown option ends the run before a bad value after it is looked at.
    cli.option_error(VALID + ["--bogus", "--threads=0"], "unrecognized option '--bogus'"),
]
# Statistics mode opens no short option: every letter but s and r stays unknown.
for letter in "afhmtvSRV":
    OPTION_CASES.append(cli.option_error(["--stats"] + VALID + [f"-{letter}"], f"invalid option -- '{letter}'"))

# -s and -r stay required whichever option turns statistics mode on.
for option in ["--stats", "--format=json", "--threads=2", "--min-time=0.001", "--all", "--sweep", "--sweep-max=8"]:
    OPTION_CASES += [cli.usage_error([option]), cli.usage_error([option, "-s", "1"]),
                     cli.usage_error([option, "-r", "1"])]

# Output that cannot be written is a failure in every format, for --help and
# --version too.
OPTION_CASES += [Case(args, 1, [], WRITE_ERROR, stdout_path="/dev/full") for args in (
    ["--format=json", FAST] + VALID, ["--format=csv", FAST] + VALID, ["--format=table", FAST] + VALID,
    ["--help"], ["--version"])]

# Every command line that the plain run refuses is refused in statistics mode
# with the same message; nothing is printed before the refusal there, not even
# the announcements that precede a refused allocation in the plain run.
SIZE_AND_RUNS_CASES: List[Case] = [
    case._replace(args=["--stats", *case.args], stdout=[])
    for case in cli.CASES if case.status != 0]

# An errno left behind by the OpenMP runtime's start-up (here: its refusal of
# an out-of-range OMP_STACKSIZE, which it reports itself) is not the failure
# being reported, so no strerror line follows the message.
RUNTIME_ERRNO_ENV = {"OMP_STACKSIZE": HUGE}
RUNTIME_ERRNO_CASES: List[Case] = [
    bad_value(VALID + ["--format=xml"], FORMAT_MESSAGE.format("xml")),
    bad_value(VALID + ["--threads=0"], THREADS_MESSAGE),
    bad_value(VALID + ["--min-time=0"], MIN_TIME_MESSAGE),
]


def without_runtime_lines(stderr: str) -> str:
    """Standard error without the OpenMP runtime's own diagnostics."""
    return "".join(line for line in cli.lines_of(stderr) if line.strip() and not line.startswith("libgomp: "))


# ---------------------------------------------------------------------------
# Measurement cases

class Measure(NamedTuple):
    what: str
    args: List[str]        # without --format: each output format is added in turn
    expect: Expect
    formats: Tuple[str, ...] = ("json", "csv", "table")


def allowed_places() -> str:
    """Two places from the CPUs this process may run on, so that the runtime
    accepts them; the comma between them needs quoting in CSV."""
    cpus = sorted(os.sched_getaffinity(0))
    return ",".join(f"{{{cpu}}}" for cpu in cpus[:2])


MEASURES = [
    Measure("a small array, three samples", ["-s", "1000", "-r", "3", FAST], Expect(1000, 3, min_time=0.001)),
    Measure("one sample", ["-s", "64", "-r", "1", FAST], Expect(64, 1, min_time=0.001)),
    Measure("an even number of samples", ["-s", "100", "-r", "4", FAST], Expect(100, 4, min_time=0.001)),
    Measure("the sink kernels with --all", ["-s", "100", "-r", "2", "--all", FAST],
            Expect(100, 2, sinks=True, min_time=0.001)),
    Measure("the sweep with --sweep, and every loop path of it", ["-s", "200", "-r", "2", "--sweep", FAST],
            Expect(200, 2, sweep=True, min_time=0.001)),
    Measure("the sweep up to 8 FLOPs per element, the later of two settings", ["-s", "200", "-r", "2",
                                                                              "--sweep-max=64", "--sweep-max=8", FAST],
            Expect(200, 2, sweep=True, sweep_most=8, min_time=0.001)),
    Measure("the sink kernels and the sweep, on threads", ["-s", "50", "-r", "2", "--all", "--sweep",
                                                             "--threads=3", FAST],
            Expect(50, 2, threads=3, sinks=True, sweep=True, min_time=0.001), ("json", "table")),
    Measure("one element on eight threads", ["-s", "1", "-r", "2", "--threads=8", FAST],
            Expect(1, 2, threads=8, min_time=0.001)),
    Measure("fewer elements than threads, with --all", ["-s", "5", "-r", "2", "--threads=8", "--all", FAST],
            Expect(5, 2, threads=8, sinks=True, min_time=0.001)),
    Measure("blocks of unequal size", ["-s", "1001", "-r", "2", "--threads", "3", FAST],
            Expect(1001, 2, threads=3, min_time=0.001)),
    Measure("the lowest minimum time", ["-s", "10", "-r", "3", "--min-time=0.000001"],
            Expect(10, 3, min_time=0.000001)),
    Measure("arrays beyond the first-level cache", ["-s", "20000", "-r", "2", FAST], Expect(20000, 2, min_time=0.001)),
    Measure("binding and places from the environment", ["-s", "16", "-r", "2", "--threads=2", FAST],
            Expect(16, 2, threads=2, min_time=0.001, env={"OMP_PROC_BIND": "close", "OMP_PLACES": allowed_places()},
                   proc_bind="close", places=allowed_places())),
    # One call on one element takes nanoseconds, so calibration must double k
    # at least once. The longer floor makes it unlikely that an interruption
    # of that first single call passes for a full sample.
    Measure("calibration on one element", ["-s", "1", "-r", "1", "--min-time=0.01", "--all"],
            Expect(1, 1, sinks=True, min_time=0.01, several_calls=True), ("json",)),
    # Out of file descriptors (ulimit -n 4: the three streams and one more),
    # the cache files cannot be opened: the run is sound, and every output
    # says why the caches are unknown.
    Measure("too few file descriptors to read the caches", ["-s", "16", "-r", "2", FAST],
            Expect(16, 2, min_time=0.001, open_files=4,
                   caches=NO_CACHES + " (sysfs cache information unreadable: Too many open files)",
                   stderr=cli.error_lines("Cannot read any of the cache information in sysfs: Too many open files"))),
]


# Placement settings the OpenMP runtime rejects, wholly or in part. The
# runtime warns itself (its lines begin with an empty line) and goes on with
# what it can use: without binding, or, where binding was asked for, one place
# per CPU the process may run on; places that hold none of those CPUs it
# drops. The program reports what the runtime runs with, flags the rejected
# setting and says so in one line. A value that is no UTF-8 must not reach
# any output.
NOT_UTF8_PLACES = os.fsdecode(b"\xff{0}\xfe")


def runtime_warnings(*texts: str) -> List[str]:
    return [line for text in texts for line in ("", f"libgomp: {text}")]


def invalid_value(setting: str) -> str:
    return f"Invalid value for environment variable {setting}"


def placement_warning(rejected: str, proc_bind: str, places: int) -> List[str]:
    in_force = f"{places} place{'' if places == 1 else 's'}" if places else "no places"
    return cli.error_lines(f"The OpenMP runtime rejected {rejected}; in force: proc_bind {proc_bind}, {in_force}")


def one_place_per_cpu(cpus) -> str:
    return ",".join(f"{{{cpu}}}" for cpu in sorted(cpus))


def placement_measures() -> List[Measure]:
    cpus = sorted(os.sched_getaffinity(0))
    run = ["-s", "16", "-r", "2", "--threads=2", FAST]
    measures = [
        Measure("a rejected OMP_PLACES that is no UTF-8, with binding asked for", run,
                Expect(16, 2, threads=2, min_time=0.001, env={"OMP_PLACES": NOT_UTF8_PLACES, "OMP_PROC_BIND": "true"},
                       proc_bind="true", places=one_place_per_cpu(cpus), places_rejected=True,
                       stderr=runtime_warnings(invalid_value("OMP_PLACES"))
                       + placement_warning("OMP_PLACES", "true", len(cpus)))),
        Measure("a rejected OMP_PLACES without binding", run,
                Expect(16, 2, threads=2, min_time=0.001, env={"OMP_PLACES": "bogus"}, proc_bind="false",
                       places_rejected=True, stderr=runtime_warnings(invalid_value("OMP_PLACES"))
                       + placement_warning("OMP_PLACES", "false", 0)), ("json",)),
        Measure("a rejected OMP_PROC_BIND", run,
                Expect(16, 2, threads=2, min_time=0.001, env={"OMP_PROC_BIND": "sometimes"}, proc_bind="false",
                       proc_bind_rejected=True, stderr=runtime_warnings(invalid_value("OMP_PROC_BIND"))
                       + placement_warning("OMP_PROC_BIND", "false", 0)), ("json", "table")),
        Measure("both settings rejected", run,
                Expect(16, 2, threads=2, min_time=0.001, env={"OMP_PROC_BIND": "bogus", "OMP_PLACES": "bogus"},
                       proc_bind="false", places_rejected=True, proc_bind_rejected=True,
                       stderr=runtime_warnings(invalid_value("OMP_PROC_BIND"), invalid_value("OMP_PLACES"))
                       + placement_warning("OMP_PLACES and OMP_PROC_BIND", "false", 0)), ("json", "table")),
        # Binding switched off leaves the places unused; nothing is rejected.
        Measure("places with binding switched off", run,
                Expect(16, 2, threads=2, min_time=0.001, env={"OMP_PROC_BIND": "false", "OMP_PLACES": allowed_places()},
                       proc_bind="false"), ("json",)),
    ]
    if len(cpus) >= 2:
        # The child may run on the first CPU only.
        inside, outside = cpus[0], cpus[1]
        measures += [
            Measure("places that hold none of the CPUs the process may run on", run,
                    Expect(16, 2, threads=2, min_time=0.001, env={"OMP_PLACES": f"{{{outside}}}"}, cpus=[inside],
                           proc_bind="false", places_rejected=True,
                           stderr=runtime_warnings("None of the places contain usable logical CPUs",
                                                   invalid_value("OMP_PLACES"))
                           + placement_warning("OMP_PLACES", "false", 0)), ("json",)),
            Measure("a place that holds none of the CPUs the process may run on", run,
                    Expect(16, 2, threads=2, min_time=0.001, env={"OMP_PLACES": f"{{{inside}}},{{{outside}}}"},
                           cpus=[inside], proc_bind="true", places=f"{{{inside}}}", places_rejected=True,
                           stderr=runtime_warnings("Number of places reduced from 2 to 1 because some places didn't "
                                                   "contain any usable logical CPUs")
                           + placement_warning("OMP_PLACES", "true", 1)), ("json", "csv")),
        ]
    return measures


class ModeCase(NamedTuple):
    """A command line whose options alone decide that statistics mode runs,
    and in which format."""
    args: List[str]
    fmt: str
    expect: Expect


_MODE_RUN = ["-s", "8", "-r", "1"]
MODE_CASES = [
    ModeCase(["--stats"] + _MODE_RUN, "table", Expect(8, 1)),
    ModeCase(_MODE_RUN + ["--stats", "--stats"], "table", Expect(8, 1)),
    ModeCase(["--format=table"] + _MODE_RUN, "table", Expect(8, 1)),
    ModeCase(["--format", "json"] + _MODE_RUN, "json", Expect(8, 1)),
    ModeCase(_MODE_RUN + ["--format=csv"], "csv", Expect(8, 1)),
    ModeCase(["--threads=1"] + _MODE_RUN, "table", Expect(8, 1)),
    ModeCase(["--threads=2"] + _MODE_RUN, "table", Expect(8, 1, threads=2)),
    ModeCase([FAST] + _MODE_RUN, "table", Expect(8, 1, min_time=0.001)),
    # Every decimal form: an exponent, a leading point, a point before the exponent.
    ModeCase(["--min-time=2e-3", "--format=json"] + _MODE_RUN, "json", Expect(8, 1, min_time=0.002)),
    ModeCase(["--min-time=.002", "--format=json"] + _MODE_RUN, "json", Expect(8, 1, min_time=0.002)),
    ModeCase(["--min-time=5.E-3", "--format=json"] + _MODE_RUN, "json", Expect(8, 1, min_time=0.005)),
    ModeCase(["--all"] + _MODE_RUN, "table", Expect(8, 1, sinks=True)),
    ModeCase(["--all", "--format=json"] + _MODE_RUN, "json", Expect(8, 1, sinks=True)),
    ModeCase(["--sweep"] + _MODE_RUN, "table", Expect(8, 1, sweep=True)),
    # The last format given counts, as the last -s does.
    ModeCase(["--format=csv", "--format=json"] + _MODE_RUN, "json", Expect(8, 1)),
]

# The good command lines of the plain run, measured with the size and run
# count they announce there. A run count in the billions would take as long
# in statistics mode, so only the small ones run.
ANNOUNCED_SIZE = re.compile(r"Will run with array sizes of ([0-9]+)")
ANNOUNCED_RUNS = re.compile(r"Will calculate min, max, avg for ([0-9]+) runs")
PLAIN_GOOD = []
for case in cli.CASES:
    if case.status == 0 and case.stdout_path is None:
        size = int(ANNOUNCED_SIZE.fullmatch(case.stdout[0]).group(1))
        runs = int(ANNOUNCED_RUNS.fullmatch(case.stdout[1]).group(1))
        if runs <= 10:
            # The options go first: some of these command lines end in "--".
            PLAIN_GOOD.append(ModeCase(["--format=json", FAST, *case.args], "json",
                                       Expect(size, runs, min_time=0.001)))

# ---------------------------------------------------------------------------
# --help and --version

HELP_OPTIONS = ["-s", "-r", "--stats", "--format", "--threads", "--min-time", "--all", "--sweep", "--sweep-max",
                "--help", "--version"]
# What the lines of the options with a value say about it, as the messages do.
HELP_MENTIONS = {"--format": ["table", "csv", "json"], "--threads": ["1", "4096"],
                 "--min-time": ["0.000001", "10"], "--sweep-max": ["2", "256"]}
HELP_LINES = [["--help"], ["--help", "-s", "1"], VALID + ["--help"], ["--stats", "--help"],
              ["--format=json", "--threads=2", "--help"]]


def help_problems(outcome: cli.Outcome) -> List[str]:
    problems = finished_problems(outcome)
    if problems:
        return problems
    lines = cli.lines_of(outcome.stdout)
    if not lines or any(not line.endswith("\n") for line in lines):
        return ["stdout does not end in a newline"]
    lines = [line[:-1] for line in lines]
    if lines[0] != cli.USAGE:
        problems.append(f"first line {lines[0]!r}, expected the usage text {cli.USAGE!r}")
    options = [re.match(r"\s+(-[-a-z]+)", line) for line in lines[1:]]
    named = [m.group(1) if m else None for m in options]
    option_lines = named[:len(HELP_OPTIONS)]
    if option_lines != HELP_OPTIONS:
        problems.append(f"lines after the usage text start with {option_lines}, expected {HELP_OPTIONS}")
    # Whatever follows the option lines is a note, not a second line for an option.
    later = [name for name in named[len(HELP_OPTIONS):] if name]
    if later:
        problems.append(f"further lines for {later}")
    for option, words in HELP_MENTIONS.items():
        if option in named:
            line = lines[1 + named.index(option)]
            absent = [w for w in words if not re.search(rf"(?<![0-9.]){re.escape(w)}(?![0-9])", line)]
            if absent:
                problems.append(f"{line!r} does not state {absent}, which its message names")
    return problems


# --version alone names the program's own build; among other options it
# wins over them, which is the parser's doing.
VERSION_ALONE = ["--version"]
VERSION_AMONG_OPTIONS = [VALID + ["--version"], ["--all", "--version"], ["--version", "-s", "1"]]


def words_of(text: str) -> List[str]:
    return re.findall(r"[A-Za-z0-9_.-]*[A-Za-z0-9_]", text)


def version_problems(outcome: cli.Outcome, version: str, profile: str, reference: Optional[dict]) -> List[str]:
    """The version on the first line, then the build's profile: its name, its
    vector width and the instruction sets it needs, none that it does not;
    the same build that the JSON describes."""
    problems = finished_problems(outcome)
    if problems:
        return problems
    expected_first = f"roofline {version}\n"
    lines = cli.lines_of(outcome.stdout)
    if len(lines) < 2 or lines[0] != expected_first or not lines[-1].endswith("\n"):
        return [f"stdout {outcome.stdout!r}, expected {expected_first!r}, then the profile"]
    words = words_of("".join(lines[1:]))
    if profile not in words:
        problems.append(f"the profile {profile} is not named in {lines[1:]}")
    if reference is not None:
        p = reference["profile"]
        if str(p["vector_width"]) not in words:
            problems.append(f"the vector width {p['vector_width']} is not stated in {lines[1:]}")
        said = sorted(f for f in FEATURES if f in words)
        if said != sorted(p["required_features"]):
            problems.append(f"--version names the features {said}, the JSON profile {p['required_features']}")
    return problems


# ---------------------------------------------------------------------------
# Standard error on a terminal

def run_with_terminal_stderr(program: str, args: List[str]) -> cli.Outcome:
    """Runs the program with standard error on a pseudo-terminal, where it
    may show its progress; what reaches the terminal is returned as stderr."""
    master, slave = pty.openpty()
    received = []

    def drain():
        while True:
            try:
                data = os.read(master, 4096)
            except OSError:  # the program closed the terminal's other side
                break
            if not data:
                break
            received.append(data)

    reader = threading.Thread(target=drain)
    try:
        proc = subprocess.Popen([ARGV0, *args], executable=program, env=cli.child_environment(),
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=slave)
    finally:
        os.close(slave)
    reader.start()
    try:
        out, _ = proc.communicate(timeout=cli.HANG_GUARD_SECONDS)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.communicate()
        reader.join()
        os.close(master)
        return cli.Outcome(None, "", "", f"still running after {cli.HANG_GUARD_SECONDS} s")
    reader.join()
    os.close(master)
    text = b"".join(received).decode("utf-8", errors="backslashreplace")
    if proc.returncode < 0:
        return cli.Outcome(None, out.decode(errors="backslashreplace"), text, f"killed by signal {-proc.returncode}")
    return cli.Outcome(proc.returncode, out.decode("utf-8", errors="backslashreplace"), text, None)


# ---------------------------------------------------------------------------

def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("program", help="the roofline program to run")
    parser.add_argument("--expect-version", required=True, help="the version the build gave the program")
    parser.add_argument("--expect-profile", required=True, help="the name of the program's kernel build profile")
    cli.add_parser_cases_option(parser)
    options = parser.parse_args()
    program = os.path.abspath(options.program)
    if not os.access(program, os.X_OK):
        parser.error(f"{program} is not an executable program")

    refusal = cli.processor_refusal(program)
    if refusal:
        print(f"skipped, this processor cannot run {program}: {refusal}")
        return cli.SKIPPED

    version, profile = options.expect_version, options.expect_profile
    table_problems = use_kernel_table(program)
    field_problems = use_field_list(program)
    checker = Checker(program, version, profile)
    passed = failed = 0

    def record(title: str, problems: List[str]):
        nonlocal passed, failed
        if problems:
            failed += 1
            print(f"FAIL {title}")
            for problem in problems:
                print("    " + problem.replace("\n", "\n    "))
        else:
            passed += 1

    def title_of(args: List[str], stdout_path: Optional[str] = None, env: Dict[str, str] = {}) -> str:
        where = f" > {stdout_path}" if stdout_path else ""
        settings = "".join(f"{name}={value!r} " for name, value in env.items())
        return f"{settings}{ARGV0} {cli.describe(args)}{where}"

    # What depends on the program's own kernels and build: its figures in
    # every output, the placement it reports, its progress, its --version.
    record("the kernel table's plain run under the plain run's labels", table_problems)
    record("the build's field list", field_problems)
    if field_problems:
        print(f"{passed} passed, {failed} failed: the outputs cannot be held against no field list")
        return 1
    measures = MEASURES + placement_measures()
    if len(os.sched_getaffinity(0)) < 2:
        print("note: places outside the allowed CPUs not tried, this process may run on one CPU only")
    reference = None
    for measure in measures:
        json_doc = None
        for fmt in measure.formats:
            args = measure.args + [f"--format={fmt}"]
            problems, doc = checker.measured(args, fmt, measure.expect, json_doc)
            json_doc = doc or json_doc
            record(f"{measure.what}: {title_of(args, env=measure.expect.env)}", problems)
        if reference is None and json_doc is not None and not measure.expect.env:
            reference = json_doc

    # Progress on a terminal stays off standard output, names each kernel and
    # its last sample, and is erased at the end.
    args = ["-s", "100", "-r", "2", FAST, "--format=json"]
    outcome = run_with_terminal_stderr(program, args)
    problems = finished_problems(outcome, stderr_empty=False)
    if not problems:
        problems, _ = json_problems(outcome.stdout, Expect(100, 2, min_time=0.001), version, profile)
        for number, label in enumerate(PLAIN_LABELS, 1):
            shown = f"kernel {number} of {len(PLAIN_LABELS)} ({label}), sample 2 of 2"
            if shown not in outcome.stderr:
                problems.append(f"the terminal never showed {shown!r}: {outcome.stderr!r}")
        if not outcome.stderr.endswith("\r\033[K"):
            problems.append(f"the progress line is not erased at the end: {outcome.stderr[-40:]!r}")
    record(f"{title_of(args)} 2> terminal", problems)

    record(title_of(VERSION_ALONE), version_problems(run(program, VERSION_ALONE), version, profile, reference))

    # The parser's cases: the same driver in every program, so they run
    # against one program only (cli_cases.py says why).
    if options.parser_cases:
        for case in OPTION_CASES + SIZE_AND_RUNS_CASES:
            record(title_of(case.args, case.stdout_path), cli.run_case(program, case))

        for case in RUNTIME_ERRNO_CASES:
            outcome = run(program, case.args, RUNTIME_ERRNO_ENV)
            if outcome.abnormal:
                problems = [outcome.abnormal]
            else:
                problems = cli.run_case_outcome(case, outcome._replace(stderr=without_runtime_lines(outcome.stderr)))
            record(title_of(case.args, env=RUNTIME_ERRNO_ENV), problems)

        for case in MODE_CASES + PLAIN_GOOD:
            problems, _ = checker.measured(case.args, case.fmt, case.expect)
            record(title_of(case.args), problems)

        alone = run(program, ["--help"]).stdout
        for args in HELP_LINES:
            outcome = run(program, args)
            problems = help_problems(outcome)
            if not problems and outcome.stdout != alone:
                problems.append("a different text from that of --help alone")
            record(title_of(args), problems)

        for args in VERSION_AMONG_OPTIONS:
            record(title_of(args), version_problems(run(program, args), version, profile, reference))

    print(f"{passed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
