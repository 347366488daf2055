#!/usr/bin/env python3
"""Tests of roofline-report under a launcher, on hand-made documents of the
MPI programs' shape (report_cluster_fixture): per-node ceilings from the
node rows and the aggregate roof from the rows of all ranks, never a sum of
ranks' best figures; working sets placed in a node's and in all nodes'
caches; outliers and warnings gathered over the runs; the files, the page's
section and the summary; and the launcher's command line, the builds'
MPI programs and the threads per rank."""

import json
import re
import unittest
from pathlib import Path
from unittest import mock

from report_cluster_fixture import OVERSUBSCRIBED, SKEWED, TWO_NODE_ROWS, TWO_NODES, make_cluster_doc, two_node_docs
from report_fixture import CACHES, KIB, fixture_docs, temporary_directory
from roofline_report.analysis.cluster_ceilings import RUN_FIELDS, SCOPE_FIELDS, aggregate_views, derive_cluster, scope_view
from roofline_report.formats.csvfile import csv_columns, results_csv
from roofline_report.formats.document import NotADocument
from roofline_report.errors import UsageError
from roofline_report.running.launcher import check_cluster_document, check_mpi_programs, parse_launcher, rank_team
from roofline_report.report import summary, write_report


def ceilings(group):
    """A group's ceilings by name: levels in GB/s, builds in GFLOP/s."""
    table = {c["level"]: c["gbytes_per_s"] for c in group["bandwidth"]}
    table.update({c["build"]: c["gflops"] for c in group["compute"]})
    return table


class Derivation(unittest.TestCase):
    # Each case: the runs (build, bytes per array per rank, label, GB/s by
    # rank), the ranks' hosts, and the ceilings expected of each node and of
    # the aggregate (None: no ceiling). Each rank moves the same bytes, so a
    # node's GB/s is its rank count times its slowest rank's, and the
    # aggregate's is all ranks times the slowest of all.
    CASES = [
        ("two nodes, rank 1 slow", TWO_NODE_ROWS, TWO_NODES,
         # Summing ranks' bests would give L1 350, L3 110, avx 130 for the aggregate.
         {"a": {"L1": 100, "L3": 40, "DRAM": 20, "avx": 80}, "b": {"L1": 200, "L3": 60, "DRAM": 20, "avx": 20}},
         {"L1": 200, "L2": None, "L3": 80, "DRAM": 40, "avx": 40}),
        ("samples of ranks slow in turn", [("avx", 4 * KIB, "1/16 simple", [[100, 50, 50], [50, 100, 100],
                                                                              100, 100])], TWO_NODES,
         # Each rank's best is 100; sample by sample one rank of node a is
         # at 50, so node a and the aggregate never see more than it.
         {"a": {"L1": 100}, "b": {"L1": 200}}, {"L1": 200}),
        ("one node of three ranks", [("sse2", 1536 * KIB, "1/16 simple", [30, 30, 15])], ["a", "a", "a"],
         # 4.5 MiB for the node's three ranks: past its L3, not yet DRAM.
         {"a": {"L3": None}}, {"L3": None}),
        ("three nodes of one rank", [("sse2", 1536 * KIB, "1/16 simple", [30, 30, 15])], ["a", "b", "c"],
         # 1.5 MiB per node is its L3; 4.5 MiB on three nodes' L3 is still L3.
         {"a": {"L3": 30}, "b": {"L3": 30}, "c": {"L3": 15}}, {"L3": 45}),
    ]

    def test_per_node_and_aggregate_ceilings(self):
        for name, rows, hosts, nodes, aggregate in self.CASES:
            with self.subTest(case=name):
                cluster = derive_cluster(two_node_docs(rows, hosts), ["mpirun", "-np", str(len(hosts))])
                self.assertEqual([n["node"] for n in cluster["per_node"]], list(nodes))
                self.assertEqual(cluster["ranks"], len(hosts))
                for node in cluster["per_node"]:
                    self.assertEqual(node["ranks"], [r for r, h in enumerate(hosts) if h == node["node"]])
                    (group,) = node["groups"]
                    self.assertEqual((group["threads"], group["threads_per_rank"], group["ranks"]),
                                     (len(node["ranks"]), 1, len(node["ranks"])))
                    found = ceilings(group)
                    for key, value in nodes[node["node"]].items():
                        self.assertAlmostEqual(found[key] or None, value, msg=(node["node"], key))
                (group,) = cluster["aggregate"]["groups"]
                self.assertEqual(group["threads"], len(hosts))
                found = ceilings(group)
                for key, value in aggregate.items():
                    self.assertAlmostEqual(found[key] or None, value, msg=("aggregate", key))

    def test_threads_per_rank_make_their_own_groups(self):
        docs = [make_cluster_doc("avx", 4 * KIB, TWO_NODES, {"1/16 simple": [10, 10, 10, 10]}, threads=t)
                for t in (1, 2)]
        cluster = derive_cluster(docs)
        self.assertEqual([(g["threads"], g["threads_per_rank"]) for g in cluster["aggregate"]["groups"]],
                         [(4, 1), (8, 2)])
        for node in cluster["per_node"]:
            self.assertEqual([(g["threads"], g["threads_per_rank"]) for g in node["groups"]], [(2, 1), (4, 2)])

    def test_only_the_mpi_programs_runs_make_a_cluster(self):
        plain = fixture_docs()
        self.assertIsNone(derive_cluster(plain))
        self.assertIsNone(derive_cluster(plain[:1] + two_node_docs()))
        self.assertIsNone(derive_cluster([]))

    def test_a_scope_reads_as_a_single_process(self):
        doc = two_node_docs()[0]
        plain = fixture_docs()[0]
        for view in (scope_view(doc, "node", "b"), aggregate_views([doc])[0]):
            with self.subTest(threads=view["run"]["threads"]):
                self.assertEqual(set(view), set(plain))
                self.assertEqual([r["label"] for r in view["results"]], [r["label"] for r in plain["results"]])
                for row in view["results"]:
                    self.assertEqual(set(row) & set(SCOPE_FIELDS + RUN_FIELDS), set())
                    self.assertLessEqual(set(plain["results"][0]), set(row))
                self.assertLessEqual(set(plain["run"]), set(view["run"]))
                self.assertEqual(view["run"]["bytes_per_array"], 8 * view["run"]["n"])
                # results.csv: one column per field, as for a plain sweep.
                columns = csv_columns(view)
                self.assertEqual(len(columns), len(set(columns)))
        self.assertEqual(aggregate_views([doc])[0]["machine"]["logical_cpus"], 2 * doc["machine"]["logical_cpus"])
        self.assertEqual(scope_view(doc, "node", "a")["run"]["n"], 2 * doc["run"]["n"])
        self.assertEqual(len(results_csv(aggregate_views(two_node_docs())).splitlines()), 1 + 3 * 5)
        with self.assertRaises(ValueError):
            scope_view(doc, "node", "c")

    def test_outliers_warnings_and_skew_over_the_runs(self):
        docs = two_node_docs(warnings=[OVERSUBSCRIBED.format(host="a")])
        docs[0]["warnings"].append(SKEWED.format(share=7.5))
        # The aggregate row of 1/16 simple at 1.5 MiB.
        row = next(r for r in docs[1]["results"] if r["scope"] == "all" and r["label"] == "1/16 simple")
        row["start_skew_max_s"] = 1.0
        cluster = derive_cluster(docs)
        self.assertEqual([(o["scope"], o["rank"], o["host"], o["runs"], o["of_runs"], o["labels"])
                          for o in cluster["outliers"]],
                         [("rank", 1, "a", 2, 3, ["1/16 simple"]), ("rank", 3, "b", 1, 3, ["8 fuseaware"])])
        self.assertEqual(len(cluster["outliers_by_run"]), 3)
        self.assertEqual([(w["kind"], w["runs"]) for w in cluster["warnings"]],
                         [("oversubscription", 3), ("start skew", 1)])
        skew = cluster["largest_start_skew"]
        self.assertEqual((skew["label"], skew["bytes_per_array_per_rank"]), ("1/16 simple", 1536 * KIB))
        self.assertAlmostEqual(skew["share_of_shortest_sample"], 1.0 / (row["seconds_min"] * row["calls_per_sample"]))


class Files(unittest.TestCase):
    def test_report_of_a_cluster(self):
        docs = two_node_docs(warnings=[OVERSUBSCRIBED.format(host="a")])
        cluster = derive_cluster(docs, ["srun", "-N", "2"])
        folder = temporary_directory(self)
        sweep = {"builds": ["avx"], "threads": [1], "sizes_n": [512], "runs": 3, "seconds": 1.0,
                 "launcher": ["srun", "-N", "2"]}
        groups, files = write_report(folder, [json.dumps(d) for d in docs], docs, sweep, "2025-01-02 03:04 UTC",
                                     cluster)
        written = json.loads((folder / "ceilings.json").read_text())
        self.assertEqual([n["node"] for n in written["cluster"]["per_node"]], ["a", "b"])
        # The ceilings of the page's charts are the aggregate's (the page's
        # groups add the traced roof and the results whose rounds did not settle).
        self.assertEqual([{k: v for k, v in g.items() if k not in ("intensity_sweep", "unsettled", "unsettled_note")}
                          for g in written["groups"]],
                         [{k: v for k, v in g.items() if k not in ("threads_per_rank", "ranks")}
                          for g in written["cluster"]["aggregate"]["groups"]])
        self.assertEqual(json.loads((folder / "results.json").read_text()), docs)
        html = (folder / "index.html").read_text()
        section = html[html.index('<section id="cluster">'):html.index("</section>")]
        for text in ("4 ranks on 2 nodes: a (ranks 0-1), b (ranks 2-3); launched by srun -N 2",
                     "<th>node a</th><th>node b</th><th>aggregate</th>",
                     '<td>L1 (GB/s)</td><td class="num">100.0</td><td class="num">200.0</td>'
                     '<td class="num">200.0</td>',
                     "rank 1 (a): in 2 of 3 runs, kernels 1/16 simple", "CPUs shared on a (oversubscription)",
                     "Node a, ranks 0-1, 1 thread per rank"):
            self.assertIn(text, section)
        self.assertEqual(section.count('<details class="cluster-node"'), 2)
        text = summary(groups, docs[0]["machine"], Path("/tmp/r"), files, sweep, cluster)
        for line in ("Cluster: 4 ranks on 2 nodes: a (ranks 0-1), b (ranks 2-3); launched by srun -N 2",
                     "  ceiling        node a  node b  aggregate", "  L1 (GB/s)       100.0   200.0      200.0",
                     "  rank 3 (b): in 1 of 3 runs, kernels 8 fuseaware"):
            self.assertIn(line + "\n", text)
        self.assertIn("threads 1 per rank;", text)

    def test_without_a_cluster_nothing_changes(self):
        docs = fixture_docs()
        folder = temporary_directory(self)
        write_report(folder, [json.dumps(d) for d in docs], docs, {}, "2025-01-02 03:04 UTC")
        self.assertNotIn("cluster", json.loads((folder / "ceilings.json").read_text()))
        self.assertNotIn('id="cluster"', (folder / "index.html").read_text())


class Launcher(unittest.TestCase):
    def test_command_lines(self):
        cases = [
            ("mpirun -np 8", ["mpirun", "-np", "8"]),
            ("srun -N 2 --ntasks-per-node=4", ["srun", "-N", "2", "--ntasks-per-node=4"]),
            ("mpirun -x 'OMP_PLACES=cores' --map-by ppr:2:node", ["mpirun", "-x", "OMP_PLACES=cores", "--map-by",
                                                                  "ppr:2:node"]),
            ("mpirun -np 2; rm -rf /", ["mpirun", "-np", "2;", "rm", "-rf", "/"]),  # no shell: words only
        ]
        with mock.patch("shutil.which", return_value="/usr/bin/x"):
            for text, words in cases:
                with self.subTest(text=text):
                    self.assertEqual(parse_launcher(text), words)
            for text, message in (("", "empty"), ("  ", "empty"), ("mpirun 'x", "quotation")):
                with self.subTest(text=text), self.assertRaisesRegex(UsageError, message):
                    parse_launcher(text)
        with mock.patch("shutil.which", return_value=None), self.assertRaisesRegex(UsageError, "no program 'srun'"):
            parse_launcher("srun -n 2")

    def test_builds_without_an_mpi_program_are_refused(self):
        builds = {"avx": {"name": "avx", "program": "roofline_avx", "mpi_program": "roofline_mpi_avx"},
                  "sse2": {"name": "sse2", "program": "roofline_sse2"},
                  "fma": {"name": "fma", "program": "roofline_fma", "mpi_program": ""}}
        check_mpi_programs({"avx": builds["avx"]}, Path("/bin"))
        with self.assertRaisesRegex(UsageError, r"the sse2, fma builds have no MPI program in /bin \(built without"):
            check_mpi_programs(builds, Path("/bin"))

    def test_documents_without_the_cluster_fields_are_refused(self):
        def without(key):
            return lambda d: d.pop(key)

        def set_field(path, value):
            def change(doc):
                record = doc
                for key in path[:-1]:
                    record = record[key]
                record[path[-1]] = value
            return change

        def drop_rows(scope):
            return lambda d: d.update(results=[r for r in d["results"]
                                               if not (r["scope"] == scope and r["label"] == "1/8 vo")])

        check_cluster_document(two_node_docs()[0])
        cases = [
            (without("cluster"), "cluster is missing"),
            (without("ranks"), "ranks is missing"),
            (set_field(["outliers"], {}), "outliers is missing or not a JSON list"),
            (set_field(["cluster", "nodes"], 0), "cluster.nodes is 0"),
            (set_field(["ranks", 1, "node"], None), "ranks[1].node is null"),
            (set_field(["results", 4, "scope"], "team"), "results[4].scope is 'team'"),
            (set_field(["results", 0, "n"], None), "results[0].n is null"),
            (set_field(["warnings"], [1]), "warnings is not a list of strings"),
            (drop_rows("all"), "the rows of 1/8 vo are not one for all ranks and one for each node"),
            (drop_rows("node"), "the rows of 1/8 vo are not one for all ranks and one for each node"),
        ]
        for change, message in cases:
            doc = two_node_docs()[0]
            change(doc)
            with self.subTest(message=message), self.assertRaisesRegex(NotADocument, re.escape(message)):
                check_cluster_document(doc)

    def test_threads_per_rank(self):
        # logical CPUs, CPUs per L1 data cache, ranks on each node, threads per rank
        cases = [(16, 1, [4], 4), (16, 2, [4], 2), (16, 2, [3, 4], 2), (4, 1, [8], 1), (15, 1, [2], 7), (8, 1, [1], 8)]
        for cpus, sharing, counts, team in cases:
            caches = [dict(c, shared_by_cpus=sharing if c["level"] == 1 else c["shared_by_cpus"]) for c in CACHES]
            ranks = [{"node": f"n{i}"} for i, count in enumerate(counts) for _ in range(count)]
            with self.subTest(cpus=cpus, sharing=sharing, counts=counts):
                self.assertEqual(rank_team({"logical_cpus": cpus, "caches": caches}, ranks), team)
        self.assertEqual(rank_team({"logical_cpus": 6, "caches": []}, [{"node": "a"}] * 2), 3)


if __name__ == "__main__":
    unittest.main(verbosity=2)
