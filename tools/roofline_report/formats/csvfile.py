"""results.csv: the programs' own CSV columns, one row per kernel of each run."""

from typing import List, Sequence

from ..errors import RunError
from ..units import exact_bytes

# The columns that follow each result's own fields in the programs' CSV
# output, after the run's fields (less "samples", which the result carries).
CSV_FACT_COLUMNS = ("profile", "vector_width", "fma_contraction", "required_features", "cpu_model",
                    "logical_cpus", "clock_ghz", "timer_resolution_s", "caches", "version")



def cache_summary(caches: Sequence[dict]) -> str:
    """The caches in the words of the programs' CSV column."""
    if not caches:
        return "cache sizes unknown (no sysfs cache information)"
    parts = []
    for cache in caches:
        suffix = {"Data": "d", "Instruction": "i"}.get(cache["type"], "")
        count = cache["shared_by_cpus"]
        parts.append(f"L{cache['level']}{suffix} {exact_bytes(cache['size_bytes'])} "
                     f"({count} CPU{'' if count == 1 else 's'})")
    return ", ".join(parts)


def csv_columns(doc: dict) -> List[str]:
    """The programs' CSV header for this document: the result's fields, the
    run's fields but "samples", then the profile and machine facts."""
    return (list(doc["results"][0]) + [k for k in doc["run"] if k != "samples"] + list(CSV_FACT_COLUMNS))


def csv_cell(value) -> str:
    """One value as the programs write it: numbers to 9 significant digits,
    an absent figure as an empty cell, text quoted only when it must be."""
    if value is None:
        return ""
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, int):
        return str(value)
    if isinstance(value, float):
        return "%.9g" % value
    text = str(value)
    if any(c in text for c in ',"\n\r'):
        return '"' + text.replace('"', '""') + '"'
    return text


def csv_rows(doc: dict) -> List[List[str]]:
    profile, machine = doc["profile"], doc["machine"]
    facts = {
        "profile": profile["name"],
        "vector_width": profile["vector_width"],
        "fma_contraction": profile["fma_contraction"],
        "required_features": " ".join(profile["required_features"]),
        "cpu_model": machine["cpu_model"],
        "logical_cpus": machine["logical_cpus"],
        "clock_ghz": machine["clock_ghz"],
        "timer_resolution_s": machine["timer_resolution_s"],
        "caches": cache_summary(machine["caches"]),
        "version": doc["version"],
    }
    run = [doc["run"][k] for k in doc["run"] if k != "samples"]
    return [[csv_cell(v) for v in list(result.values()) + run + [facts[k] for k in CSV_FACT_COLUMNS]]
            for result in doc["results"]]


def results_csv(docs: Sequence[dict]) -> str:
    """One row per build, size, thread count and kernel, under the programs'
    own header with a first column naming the build."""
    header = csv_columns(docs[0])
    lines = [",".join(["build"] + header)]
    for doc in docs:
        if csv_columns(doc) != header:
            raise RunError(f"the {doc['profile']['name']} program writes other fields than "
                           f"the {docs[0]['profile']['name']} program; the programs come from different versions")
        for row in csv_rows(doc):
            lines.append(",".join([csv_cell(doc["profile"]["name"])] + row))
    return "\n".join(lines) + "\n"
