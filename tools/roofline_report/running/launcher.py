"""Running the sweep under an MPI launcher (mpirun, srun): the launcher's
command line, the builds' MPI programs, the fields of their documents, and
the threads each rank runs."""

import shlex
import shutil
from pathlib import Path
from typing import Dict, List, Optional, Sequence

from ..formats.document import NotADocument, _check
from ..errors import UsageError
from ..analysis.levels import core_threads


def parse_launcher(text: str) -> List[str]:
    """The launcher's words, split as a shell would split them but never run
    by one, its program found on PATH (or given as a path)."""
    try:
        words = shlex.split(text)
    except ValueError as failure:
        raise UsageError(f"--launcher {text!r}: {failure}")
    if not words:
        raise UsageError("--launcher: the command is empty")
    if shutil.which(words[0]) is None:
        raise UsageError(f"--launcher: no program {words[0]!r} found (on PATH or as a path); install the MPI "
                         f"launcher (Debian: openmpi-bin for mpirun, slurm-client for srun) or give its path")
    return words


def check_mpi_programs(builds: Dict[str, dict], bin_dir: Path):
    """Refuses builds whose entry in the build list names no MPI program:
    the programs were built where CMake found no MPI."""
    lacking = [name for name, build in builds.items() if not build.get("mpi_program")]
    if lacking:
        raise UsageError(f"--launcher: the {', '.join(lacking)} build{'s have' if len(lacking) > 1 else ' has'} no "
                         f"MPI program in {bin_dir} (built without MPI); install MPI (Debian: openmpi-bin "
                         f"libopenmpi-dev), build again, or leave out --launcher")


def ranks_per_node(ranks: Sequence[dict]) -> int:
    """The most ranks any node holds, from the ranks of an MPI program's
    document."""
    counts: Dict[str, int] = {}
    for rank in ranks:
        counts[rank["node"]] = counts.get(rank["node"], 0) + 1
    return max(counts.values(), default=1)


def node_cores(machine: dict) -> Optional[int]:
    """The physical cores of rank 0's node, from its document alone (the
    report may run on another host, a login node, than the ranks): its
    logical CPUs over the CPUs that share one L1 data cache, the hardware
    threads of a core. None when the document names no L1 data cache."""
    cpus = machine.get("logical_cpus")
    threads = core_threads(machine)
    return max(1, cpus // threads) if cpus and threads else None


def rank_team(machine: dict, ranks: Sequence[dict]) -> int:
    """The threads per rank of `--threads all` under a launcher: the cores
    of a node shared evenly by the most ranks any node holds, at least 1.
    Without an L1 data cache in the document, its logical CPUs instead."""
    cores = node_cores(machine) or max(1, int(machine.get("logical_cpus") or 1))
    return max(1, cores // ranks_per_node(ranks))


# The fields of an MPI program's document that the cluster's part reads,
# beside those every statistics document has (document.py).
CLUSTER_FIELDS = (("ranks", "count"), ("nodes", "count"))
RANK_FIELDS = (("rank", "size"), ("host", "text"), ("node", "text"))
ROW_FIELDS = (("scope", "text"), ("host", "text?"), ("ranks", "count"), ("n", "count"), ("threads", "count"),
              ("outlier", "bool"), ("start_skew_max_s", "number?"), ("seconds_min", "number?"),
              ("calls_per_sample", "number?"))
OUTLIER_FIELDS = (("scope", "text"), ("host", "text?"), ("label", "text"))


def check_cluster_document(doc: dict):
    """Refuses (NotADocument) an MPI program's document without the fields
    the cluster's part reads, or whose rows do not cover every node and all
    ranks for every kernel."""
    for name, kind in (("cluster", "object"), ("ranks", "list"), ("warnings", "list"), ("outliers", "list")):
        if not isinstance(doc.get(name), dict if kind == "object" else list):
            raise NotADocument(f"{name} is missing or not a JSON {kind}: not an MPI program's document")
    _check("cluster", doc["cluster"], CLUSTER_FIELDS)
    for i, rank in enumerate(doc["ranks"]):
        _check(f"ranks[{i}]", rank, RANK_FIELDS)
    for i, row in enumerate(doc["results"]):
        _check(f"results[{i}]", row, ROW_FIELDS)
        if row["scope"] not in ("rank", "node", "all"):
            raise NotADocument(f"results[{i}].scope is {row['scope']!r}, not rank, node or all")
    for i, outlier in enumerate(doc["outliers"]):
        _check(f"outliers[{i}]", outlier, OUTLIER_FIELDS)
    if not all(isinstance(w, str) for w in doc["warnings"]):
        raise NotADocument("warnings is not a list of strings")
    labels = list(dict.fromkeys(r["label"] for r in doc["results"]))
    for label in labels:
        rows = [r for r in doc["results"] if r["label"] == label]
        hosts = {r["host"] for r in rows if r["scope"] == "node"}
        if [r["scope"] for r in rows].count("all") != 1 or hosts != {r["node"] for r in doc["ranks"]}:
            raise NotADocument(f"the rows of {label} are not one for all ranks and one for each node")
