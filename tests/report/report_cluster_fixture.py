"""Statistics documents of the MPI programs' shape for the report tool's
tests: a row for every rank, for every node and for all ranks, each node's
and the aggregate's taken as the programs take them, all their bytes over
the slowest member's time sample by sample."""

import statistics

from report_fixture import CACHES, make_doc

SAMPLES = 3
OVERSUBSCRIBED = "CPUs shared on {host} (oversubscription): ranks 0, 1 may run on the same CPUs; the figures include the sharing"
SKEWED = ("the ranks started their samples far apart (start skew above 5 % of the shortest sample): "
          "1/16 simple {share:.1f} %")


def _samples(rate):
    """A rank's GB/s sample by sample: one figure for every sample, or a list."""
    return list(rate) if isinstance(rate, (list, tuple)) else [rate] * SAMPLES


def make_cluster_doc(build, array_bytes, hosts, rates=None, threads=1, caches=CACHES, cpus=4, warnings=(),
                     skew_s=1e-6):
    """The document of one run on len(hosts) ranks, rank r on hosts[r], each
    with `array_bytes` per array and `threads` threads. rates[label] is each
    rank's GB/s (a figure, or one per sample); 1 GB/s where not given. The
    outliers follow the programs' rule: a median below 0.9 of the median of
    the ranks' medians."""
    rates = rates or {}
    base = make_doc(build, array_bytes, threads, caches=caches, cpus=cpus)
    n = base["run"]["n"]
    nodes = list(dict.fromkeys(hosts))
    ranks = [{"rank": r, "host": h, "local_rank": hosts[:r].count(h), "node": h, "threads": threads, "n": n,
              "cpus_ran_on": str(r), "cpus_allowed": f"0-{cpus - 1}", "clock_ghz": None, "clock_ghz_loaded": None,
              "huge_page_share": 1} for r, h in enumerate(hosts)]
    results, outliers = [], []
    for plain in base["results"]:
        moved = (plain["bytes_read_per_element"] + plain["bytes_written_per_element"]) * n
        flops = plain["flops_per_element"] * n
        times = [[moved / (g * 1e9) for g in _samples(rate)]
                 for rate in rates.get(plain["label"], [1.0] * len(hosts))]
        medians = [statistics.median(moved / t * 1e-9 for t in rank) for rank in times]
        middle = statistics.median(medians)

        def row(scope, members, host=None):
            slowest = [max(times[m][s] for m in members) for s in range(SAMPLES)]
            one = len(members) == 1 and scope == "rank"
            outlier = one and medians[members[0]] < 0.9 * middle
            if outlier:
                outliers.append({"scope": "rank", "rank": members[0], "host": host, "label": plain["label"],
                                 "gbytes_per_s_median": medians[members[0]]})
            figures = dict(plain)
            best, median = min(slowest), statistics.median(slowest)
            count = len(members)
            figures.update(seconds_min=best, seconds_median=median, seconds_mean=statistics.mean(slowest),
                           seconds_max=max(slowest), gflops_best=count * flops / best * 1e-9,
                           gflops_median=count * flops / median * 1e-9,
                           gbytes_per_s_best=count * moved / best * 1e-9,
                           gbytes_per_s_median=count * moved / median * 1e-9, held_up_retaken=0, held_up_kept=0)
            return {"scope": scope, "rank": members[0] if one else None, "host": host,
                    "local_rank": ranks[members[0]]["local_rank"] if one else None, "ranks": count,
                    "cpus_ran_on": str(members[0]) if one else None, "outlier": outlier, **figures,
                    "start_skew_median_s": skew_s, "start_skew_max_s": skew_s, "n": count * n,
                    "threads": count * threads, "clock_ghz": None, "clock_ghz_loaded": None, "huge_page_share": 1,
                    "sample_seconds": slowest}

        for r, host in enumerate(hosts):
            results.append(row("rank", [r], host))
        for node in nodes:
            results.append(row("node", [r for r, h in enumerate(hosts) if h == node], node))
        results.append(row("all", list(range(len(hosts)))))
    doc = {k: v for k, v in base.items() if k != "results"}
    doc["run"] = dict(doc["run"], huge_page_share=1)
    doc.update(cluster={"ranks": len(hosts), "nodes": len(nodes), "outlier_share": 0.9, "skew_warning_share": 0.05},
               ranks=ranks, warnings=list(warnings), outliers=outliers, results=results)
    return doc


# A sweep of two nodes of two ranks each, rank 1 slow at every size: the
# rates of 1/16 simple by rank, at one array per rank of 4 KiB (L1 for a
# node's two ranks, 8 KiB on its 64 KiB of L1), 1.5 MiB (3 MiB on a node:
# L3) and 64 MiB (DRAM); 8 fuseaware (compute-bound) at 4 KiB.
#   build, bytes per array per rank, label, GB/s of ranks 0 to 3
TWO_NODE_ROWS = [
    ("avx", 4 * 1024, "1/16 simple", [100, 50, 100, 100]),
    ("avx", 4 * 1024, "8 fuseaware", [40, 40, 40, 10]),
    ("avx", 1536 * 1024, "1/16 simple", [30, 20, 30, 30]),
    ("avx", 64 * 1024 * 1024, "1/16 simple", [10, 10, 10, 10]),
]
TWO_NODES = ["a", "a", "b", "b"]


def two_node_docs(rows=TWO_NODE_ROWS, hosts=TWO_NODES, warnings=()):
    runs = {}
    for build, array_bytes, label, rates in rows:
        runs.setdefault((build, array_bytes), {})[label] = rates
    return [make_cluster_doc(build, array_bytes, hosts, rates, warnings=warnings)
            for (build, array_bytes), rates in runs.items()]
