"""A program's statistics document as the tool reads it: parsed as strict
JSON and checked for every field the ceilings, the CSV, the charts and the
page read, so that a document they cannot use is refused where it comes in,
with the field that is wrong."""

import json
import math
import os
import re
import stat
from typing import Optional

# What the programs say limits each kernel (its result's "bound"): the
# memory system at every size, the core's arithmetic once its array sits in
# a cache, or either, depending on where the build's ridge lies (the
# intensity sweep, which traces the roof and sets no ceiling). The ceilings
# come from the memory- and compute-bound kernels alone.
MEMORY_BOUND, COMPUTE_BOUND, EITHER_BOUND = "memory", "compute", "either"

# Each field the tool reads: its name and what it must be. "number" is a
# finite int or float, "number?" a number or null, "count" an int of at least
# 1, "size" an int of at least 0, "positive" a number above 0 (a rate, a
# cost: drawn on log scales, divided by). A field not listed is kept as
# written.
PROFILE_FIELDS = (("name", "text"), ("vector_width", "count"), ("fma_contraction", "bool"),
                  ("required_features", "texts"))
MACHINE_FIELDS = (("cpu_model", "text"), ("logical_cpus", "count"), ("clock_ghz", "number?"),
                  ("timer_resolution_s", "number?"), ("caches", "list"))
CACHE_FIELDS = (("level", "count"), ("type", "text"), ("size_bytes", "count"), ("shared_by_cpus", "count"))
RUN_FIELDS = (("n", "count"), ("bytes_per_array", "count"), ("threads", "count"))
RESULT_FIELDS = (("label", "text"), ("kernel", "text"), ("flops_per_element", "positive"),
                 ("bytes_read_per_element", "size"), ("bytes_written_per_element", "size"),
                 ("intensity", "positive"), ("gflops_best", "positive"), ("gbytes_per_s_best", "positive"),
                 ("noisy", "bool"), ("bound", "text"))
# Result fields that programs of earlier versions wrote under another name,
# read under today's: {earlier name: today's}.
RENAMED_RESULT_FIELDS = {"held_up_samples": "held_up_retaken"}
# What may bound a kernel: which ceilings it sets, and whether it is the sweep's.
BOUNDS = (MEMORY_BOUND, COMPUTE_BOUND, EITHER_BOUND)
# Read where present.
OPTIONAL_RESULT_FIELDS = (("cv", "number?"), ("flops_per_cycle", "number?"), ("calls_per_sample", "number?"),
                          ("held_up_retaken", "number?"), ("clock_ghz_loaded", "number?"))


class NotADocument(ValueError):
    """What is wrong with a program's output."""


def _is(value, kind: str) -> bool:
    if kind.endswith("?"):
        return value is None or _is(value, kind[:-1])
    if kind == "text":
        return isinstance(value, str)
    if kind == "texts":
        return isinstance(value, list) and all(isinstance(v, str) for v in value)
    if kind == "bool":
        return isinstance(value, bool)
    if kind == "list":
        return isinstance(value, list)
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        return False
    if kind == "number":
        return math.isfinite(value)
    if kind == "positive":
        return math.isfinite(value) and value > 0
    return isinstance(value, int) and value >= (1 if kind == "count" else 0)


_KIND_TEXT = {"text": "a string", "texts": "a list of strings", "bool": "true or false", "list": "a list",
              "number": "a finite number", "positive": "a finite number above 0",
              "count": "a whole number of at least 1",
              "size": "a whole number of at least 0"}


def _check(where: str, record, fields, optional=False):
    if not isinstance(record, dict):
        raise NotADocument(f"{where or 'the output'} is not a JSON object")
    for name, kind in fields:
        path = f"{where}.{name}" if where else name
        if name not in record:
            if optional:
                continue
            raise NotADocument(f"{path} is missing")
        if not _is(record[name], kind):
            wanted = _KIND_TEXT[kind.rstrip("?")] + (" or null" if kind.endswith("?") else "")
            raise NotADocument(f"{path} is {json.dumps(record[name])[:40]}, not {wanted}")


def no_constant(word: str):
    raise NotADocument(f"it holds {word}, which JSON does not allow")


def finite_float(text: str) -> float:
    value = float(text)
    if not math.isfinite(value):
        raise NotADocument(f"it holds {text}, a number too large for a double")
    return value


# Characters XML cannot carry (even as references), the controls a terminal
# acts on, and lone surrogates, which no UTF-8 file can hold. A program
# copies machine text (the CPU's model name, a host name) as it finds it;
# each such character becomes U+FFFD as the document is read, so that
# every file, chart and line made from the document can show its text.
_UNSAFE = re.compile("[\x00-\x08\x0b\x0c\x0e-\x1f\x7f-\x9f\ud800-\udfff\ufffe\uffff]")


def safe_text(value):
    """value with every string in it (keys too) cleared of _UNSAFE."""
    if isinstance(value, str):
        return _UNSAFE.sub("\ufffd", value)
    if isinstance(value, list):
        return [safe_text(v) for v in value]
    if isinstance(value, dict):
        return {safe_text(k): safe_text(v) for k, v in value.items()}
    return value


class NotARegularFile(ValueError):
    """A path that names a FIFO, a device or a folder, not a file."""


def read_regular_file(path) -> bytes:
    """The bytes of the regular file at path. Opened without blocking, so
    that a FIFO by that name is refused (NotARegularFile), not waited on;
    OSError (FileNotFoundError among them) where it cannot be read."""
    fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC)
    with open(fd, "rb") as handle:
        if not stat.S_ISREG(os.fstat(handle.fileno()).st_mode):
            raise NotARegularFile("not a regular file")
        return handle.read()


def parse_json(text: str, **hooks):
    """json.loads, with a nesting too deep for it refused as ValueError."""
    try:
        return json.loads(text, **hooks)
    except RecursionError:
        raise ValueError("too deeply nested")


def today_names(result: dict) -> dict:
    """The result with each field of an earlier name under today's, in its
    place (a result that holds both keeps both)."""
    renamed = {}
    for name, value in result.items():
        today = RENAMED_RESULT_FIELDS.get(name)
        renamed[today if today and today not in result else name] = value
    return renamed


def read_document(text: str, n: int, threads: int, build: Optional[str] = None) -> dict:
    """The statistics document of a run of `n` elements with at most
    `threads` threads (and of `build` when given), or NotADocument."""
    if not text.strip():
        raise NotADocument("it wrote nothing to standard output")
    try:
        doc = safe_text(parse_json(text, parse_constant=no_constant, parse_float=finite_float))
    except NotADocument:
        raise
    except ValueError as failure:
        raise NotADocument(f"not JSON: {failure}")
    _check("", doc, (("version", "text"),))
    for name, fields in (("profile", PROFILE_FIELDS), ("machine", MACHINE_FIELDS), ("run", RUN_FIELDS)):
        if name not in doc:
            raise NotADocument(f"{name} is missing")
        _check(name, doc[name], fields)
    for i, cache in enumerate(doc["machine"]["caches"]):
        _check(f"machine.caches[{i}]", cache, CACHE_FIELDS)
    results = doc.get("results")
    if not isinstance(results, list) or not results:
        raise NotADocument("results is missing or empty")
    for i, result in enumerate(results):
        _check(f"results[{i}]", result, RESULT_FIELDS)
        result = results[i] = today_names(result)
        _check(f"results[{i}]", result, OPTIONAL_RESULT_FIELDS, optional=True)
        if result["bytes_read_per_element"] + result["bytes_written_per_element"] == 0:
            raise NotADocument(f"results[{i}].bytes_read_per_element and bytes_written_per_element are both 0: "
                               f"a kernel that moves no bytes has no intensity")
        if result["bound"] not in BOUNDS:
            raise NotADocument(f"results[{i}].bound is {json.dumps(result['bound'])[:40]}, not "
                               f"{', '.join(BOUNDS[:-1])} or {BOUNDS[-1]}")
    # The team may be smaller than asked for (OMP_THREAD_LIMIT); the
    # document says what ran, and the ceilings go by that.
    if doc["run"]["n"] != n:
        raise NotADocument(f"run.n is {doc['run']['n']}, not the {n} asked for")
    if not doc["run"]["threads"] <= threads:
        raise NotADocument(f"run.threads is {doc['run']['threads']}, more than the {threads} asked for")
    if build is not None and doc["profile"]["name"] != build:
        raise NotADocument(f"it reports the {doc['profile']['name']} build, not {build}")
    return doc
