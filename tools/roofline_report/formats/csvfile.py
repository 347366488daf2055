"""results.csv: the programs' own CSV columns, one row per kernel of each run."""

import functools
from pathlib import Path
from typing import List, Sequence

from . import kernel_list
from ..errors import RunError
from ..units import exact_bytes

# The programs' fields as the build writes them beside the programs, from the
# field lists of statistics mode's outputs: {"results": ..., "run": ...,
# "facts": ...}, each a list of names.
FIELD_LIST = "roofline_fields.json"


def fact_columns() -> List[str]:
    """The columns that follow each result's own fields in the programs' CSV
    output, after the run's fields (less "samples", which the result carries)."""
    return list(_read_facts(kernel_list.build_file(FIELD_LIST)))


@functools.lru_cache(maxsize=None)
def _read_facts(path: Path) -> tuple:
    facts = kernel_list.read_member(path, "facts", "a field list")
    if not isinstance(facts, list) or not all(isinstance(name, str) for name in facts):
        raise RunError(f"{path} is not a field list: its facts are not a list of names")
    return tuple(facts)


# The fact columns whose cell is not the member of the same name of the
# document's "profile" or "machine", and how each is made.
DERIVED_FACTS = {
    "profile": lambda doc: doc["profile"]["name"],
    "required_features": lambda doc: " ".join(doc["profile"]["required_features"]),
    "caches": lambda doc: cache_summary(doc["machine"]["caches"]),
    "version": lambda doc: doc["version"],
}


def fact_cell(doc: dict, column: str):
    """A fact column's value for the document's rows."""
    if column in DERIVED_FACTS:
        return DERIVED_FACTS[column](doc)
    for part in ("profile", "machine"):
        if column in doc[part]:
            return doc[part][column]
    raise RunError(f"the programs' CSV column {column} is nowhere in their JSON; "
                   "the report and the programs come from different versions")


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
    return (list(doc["results"][0]) + [k for k in doc["run"] if k != "samples"] + fact_columns())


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
    facts = [fact_cell(doc, column) for column in fact_columns()]
    run = [doc["run"][k] for k in doc["run"] if k != "samples"]
    return [[csv_cell(v) for v in list(result.values()) + run + facts] for result in doc["results"]]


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
