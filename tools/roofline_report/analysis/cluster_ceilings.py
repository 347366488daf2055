"""The ceilings of a sweep run under an MPI launcher: each node's, from the
rows of its ranks together, and the aggregate roof, from the rows of all
ranks together; the outliers, the warnings and the start skew of the runs.

The MPI programs report a row per rank, per node and for all ranks (the
scope of the row). A node's row and the aggregate take their bytes and
FLOPs over the slowest member's time sample by sample, so their ceilings
come from those rows alone, never from adding up ranks' best figures,
which may come from different samples and overstate what the ranks do
together. A scope's rows are read as the document of a single process of
as many threads as the scope has (scope_view), and the ceilings module
derives their ceilings as it does a team's."""

from typing import Dict, List, Optional, Sequence

from .ceilings import derive_ceilings

# A row's fields that say where it belongs rather than what it measured, and
# those that are its run's facts.
SCOPE_FIELDS = ("scope", "rank", "host", "local_rank", "ranks", "cpus_ran_on", "outlier", "start_skew_median_s",
                "start_skew_max_s", "sample_seconds")
RUN_FIELDS = ("n", "threads", "clock_ghz", "clock_ghz_loaded", "huge_page_share")
# Rank 0's figures, which a scope of several ranks does not share.
RANK_ZERO_RUN_FIELDS = ("clock_ghz_loaded_min", "clock_ghz_loaded_max")

OVERSUBSCRIPTION = "CPUs shared on "
START_SKEW = "started their samples far apart"

NODE_RULE = ("each node's ceilings come from its node rows: the bytes and FLOPs of all its ranks over its slowest "
             "rank's time, sample by sample; the levels are those of a team of all its ranks' threads on rank "
             "0's machine (cache sizes)")
AGGREGATE_RULE = ("the aggregate roof comes from the rows of all ranks: all bytes and FLOPs over the slowest "
                  "rank's time, sample by sample, never a sum of the ranks' or nodes' best figures; a working "
                  "set is all ranks' arrays together, placed in the levels of all nodes' caches together")
CHARTS_RULE = ("the charts, the ceilings above the cluster's, results.csv and the list of all results show "
               "the aggregate rows, one per kernel of each run; every rank's and node's rows are in "
               "results.json")


def is_cluster_doc(doc: dict) -> bool:
    return "cluster" in doc and "ranks" in doc


def nodes_of(doc: dict) -> List[str]:
    """The document's nodes in the order of their first rank."""
    return list(dict.fromkeys(rank["node"] for rank in doc["ranks"]))


def scope_view(doc: dict, scope: str, host: Optional[str] = None, nodes: int = 1) -> dict:
    """The rows of one scope ("node" with its host, or "all") as the document
    of a single process: its results the scope's rows less their scope
    fields, its run the scope's elements per array, threads (all its ranks'
    together) and clock. `nodes` is how many machines the scope spans, each
    with the caches and CPUs of rank 0's."""
    rows = [r for r in doc["results"] if r["scope"] == scope and (host is None or r["host"] == host)]
    if not rows:
        raise ValueError(f"no {scope} rows{f' for {host}' if host else ''} in the {doc['profile']['name']} run")
    first = rows[0]
    run = {k: v for k, v in doc["run"].items() if k not in RANK_ZERO_RUN_FIELDS}
    element = doc["run"]["bytes_per_array"] // doc["run"]["n"]
    run.update({k: first[k] for k in RUN_FIELDS if k in first and k != "clock_ghz"})
    run["bytes_per_array"] = element * first["n"]
    run["ranks"] = first["ranks"]
    run["threads_per_rank"] = doc["run"]["threads"]
    machine = dict(doc["machine"])
    if nodes > 1 and machine.get("logical_cpus"):
        machine["logical_cpus"] = machine["logical_cpus"] * nodes
    view = {k: v for k, v in doc.items() if k not in ("cluster", "ranks", "warnings", "outliers", "results")}
    view.update(machine=machine, run=run,
                results=[{k: v for k, v in r.items() if k not in SCOPE_FIELDS + RUN_FIELDS} for r in rows])
    return view


def aggregate_views(docs: Sequence[dict]) -> List[dict]:
    """Each run's aggregate rows as a single process's document."""
    return [scope_view(d, "all", nodes=d["cluster"]["nodes"]) for d in docs]


def _label_groups(groups: List[dict], views: Sequence[dict]) -> List[dict]:
    for group in groups:
        run = next(v["run"] for v in views if v["run"]["threads"] == group["threads"])
        group["threads_per_rank"], group["ranks"] = run["threads_per_rank"], run["ranks"]
    return groups


def _where(doc: dict) -> dict:
    run = doc["run"]
    return {"build": doc["profile"]["name"], "threads_per_rank": run["threads"], "n_per_rank": run["n"],
            "bytes_per_array_per_rank": run["bytes_per_array"]}


def outlier_summary(docs: Sequence[dict]) -> List[dict]:
    """Each rank or node named an outlier in some run: in how many of the
    runs, and in which kernels."""
    named: Dict[tuple, dict] = {}
    for doc in docs:
        seen = set()
        for o in doc["outliers"]:
            key = (o["scope"], o.get("rank"), o["host"])
            entry = named.setdefault(key, {"scope": o["scope"], "rank": o.get("rank"), "host": o["host"],
                                           "runs": 0, "of_runs": len(docs), "labels": []})
            if key not in seen:
                seen.add(key)
                entry["runs"] += 1
            if o["label"] not in entry["labels"]:
                entry["labels"].append(o["label"])
    return sorted(named.values(), key=lambda e: (e["scope"] != "node", e["rank"] if e["rank"] is not None else -1,
                                                  e["host"]))


def warning_summary(docs: Sequence[dict]) -> List[dict]:
    """The programs' warnings, each distinct text once with its kind and the
    runs that gave it."""
    found: Dict[str, dict] = {}
    for doc in docs:
        for text in doc["warnings"]:
            kind = ("oversubscription" if text.startswith(OVERSUBSCRIPTION) else
                    "start skew" if START_SKEW in text else "other")
            entry = found.setdefault(text, {"kind": kind, "text": text, "runs": 0, "builds": []})
            entry["runs"] += 1
            if doc["profile"]["name"] not in entry["builds"]:
                entry["builds"].append(doc["profile"]["name"])
    return list(found.values())


def largest_start_skew(docs: Sequence[dict]) -> Optional[dict]:
    """The largest start skew of any kernel of any run, against that
    kernel's shortest sample of all ranks together."""
    worst = None
    for doc in docs:
        for row in doc["results"]:
            if row["scope"] != "all" or not isinstance(row.get("start_skew_max_s"), (int, float)):
                continue
            sample = (row.get("seconds_min") or 0) * (row.get("calls_per_sample") or 0)
            share = row["start_skew_max_s"] / sample if sample > 0 else None
            if worst is None or (share or 0) > (worst["share_of_shortest_sample"] or 0):
                worst = {**_where(doc), "label": row["label"], "start_skew_max_s": row["start_skew_max_s"],
                         "start_skew_median_s": row.get("start_skew_median_s"), "share_of_shortest_sample": share}
    return worst


def derive_cluster(docs: Sequence[dict], launcher: Sequence[str] = ()) -> Optional[dict]:
    """The cluster part of the ceilings, or None when the runs are not the
    MPI programs'."""
    if not docs or not all(is_cluster_doc(d) for d in docs):
        return None
    first = docs[0]
    per_node = []
    for node in nodes_of(first):
        views = [scope_view(d, "node", node) for d in docs if node in nodes_of(d)]
        per_node.append({"node": node, "ranks": [r["rank"] for r in first["ranks"] if r["node"] == node],
                         "groups": _label_groups(derive_ceilings(views), views)})
    views = aggregate_views(docs)
    return {
        "launcher": list(launcher),
        "ranks": first["cluster"]["ranks"],
        "nodes": first["cluster"]["nodes"],
        "rank_layout": [{k: r.get(k) for k in ("rank", "host", "node", "local_rank", "cpus_allowed")}
                        for r in first["ranks"]],
        "outlier_share": first["cluster"].get("outlier_share"),
        "skew_warning_share": first["cluster"].get("skew_warning_share"),
        "node_rule": NODE_RULE,
        "aggregate_rule": AGGREGATE_RULE,
        "charts_rule": CHARTS_RULE,
        "per_node": per_node,
        "aggregate": {"groups": _label_groups(derive_ceilings(views), views)},
        "outliers": outlier_summary(docs),
        "outliers_by_run": [{**_where(d), **o} for d in docs for o in d["outliers"]],
        "warnings": warning_summary(docs),
        "largest_start_skew": largest_start_skew(docs),
    }
