#!/usr/bin/env python3
"""Tests of roofline-report: results.csv."""

import csv
import io
import json
import unittest
from pathlib import Path

from report_fixture import CACHES, KERNELS, KIB, fixture_docs, temporary_directory
from roofline_report.analysis.ceilings import details
from roofline_report.formats import kernel_list
from roofline_report.formats.csvfile import FIELD_LIST, cache_summary, csv_cell, fact_columns, results_csv
from roofline_report.formats.document import read_document
from roofline_report.rendering import page
from roofline_report.errors import RunError


class FixtureCsv(unittest.TestCase):
    """results.csv: the programs' columns, one row per kernel of each run."""

    def test_cells(self):
        cases = [
            (None, ""), (True, "true"), (False, "false"), (3, "3"), (3.2240625e-07, "3.2240625e-07"),
            (0.001, "0.001"), (1e10, "1e+10"), (0.1 + 0.2, "0.3"), ("plain", "plain"), ("a,b", '"a,b"'),
            ('say "x"', '"say ""x"""'), ("two\nlines", '"two\nlines"'),
        ]
        for value, text in cases:
            with self.subTest(value=value):
                self.assertEqual(csv_cell(value), text)

    def test_cache_summary(self):
        self.assertEqual(cache_summary(CACHES),
                         "L1d 32 KiB (1 CPU), L1i 64 KiB (1 CPU), L2 512 KiB (1 CPU), L3 4 MiB (4 CPUs)")
        self.assertEqual(cache_summary([{"level": 2, "type": "Unified", "size_bytes": 1280 * KIB,
                                            "shared_by_cpus": 2}]), "L2 1280 KiB (2 CPUs)")
        self.assertEqual(cache_summary([]), "cache sizes unknown (no sysfs cache information)")

    def test_rows(self):
        docs = fixture_docs()
        rows = list(csv.reader(io.StringIO(results_csv(docs))))
        header, body = rows[0], rows[1:]
        self.assertEqual(header[:3], ["build", "label", "kernel"])
        facts = fact_columns()
        self.assertEqual(header[-len(facts):], facts)
        self.assertNotIn("samples", header[header.index("n"):])
        self.assertEqual(len(body), len(docs) * len(KERNELS))
        column = {name: i for i, name in enumerate(header)}
        for doc in docs:
            for result in doc["results"]:
                key = (doc["profile"]["name"], str(doc["run"]["n"]), str(doc["run"]["threads"]), result["label"])
                matching = [r for r in body if (r[column["build"]], r[column["n"]], r[column["threads"]],
                                                r[column["label"]]) == key]
                self.assertEqual(len(matching), 1, key)
                row = matching[0]
                self.assertEqual(float(row[column["gbytes_per_s_best"]]), result["gbytes_per_s_best"])
                self.assertEqual(row[column["cpu_model"]], doc["machine"]["cpu_model"])
                self.assertEqual(row[column["clock_ghz"]], "")
                self.assertEqual(row[column["noisy"]], "false")
                self.assertEqual(row[column["required_features"]], "AVX")
                self.assertEqual(row[column["caches"]], cache_summary(CACHES))

    def test_a_field_list_that_cannot_serve_is_refused(self):
        # The build's field list beside the programs: missing, not one, or
        # naming a fact the documents do not hold.
        cases = [
            (None, "no roofline_fields.json in"),
            ("[]", "is not a field list"),
            ('{"run": []}', "is not a field list"),
            ('{"facts": ["profile", 2]}', "is not a field list"),
            ('{"facts": ["profile", "cache_line_bytes"]}', "cache_line_bytes is nowhere in their JSON"),
        ]
        docs = fixture_docs()
        self.addCleanup(kernel_list.use_bin_dir, kernel_list.build_file(FIELD_LIST).parent)
        for text, message in cases:
            with self.subTest(text=text):
                folder = temporary_directory(self)
                if text is not None:
                    (folder / FIELD_LIST).write_text(text)
                kernel_list.use_bin_dir(folder)
                with self.assertRaisesRegex(RunError, message):
                    results_csv(docs)

    def test_documents_of_different_fields_are_refused(self):
        docs = fixture_docs()
        docs[1]["results"] = [dict(r, extra=1) for r in docs[1]["results"]]
        with self.assertRaises(RunError):
            results_csv(docs)


# A document as a program wrote it while held_up_retaken was written as
# held_up_samples: roofline_sse2 on 64 elements, two of its results kept, the
# first one's held-up counts set to 2 retaken and 1 kept.
EARLIER_DOCUMENT = Path(__file__).resolve().parent / "report_held_up_samples_document.json"


class EarlierFieldNames(unittest.TestCase):
    """A stored document with a field under its earlier name reads as one
    the programs write today."""

    def test_held_up_samples_reads_as_held_up_retaken(self):
        doc = read_document(EARLIER_DOCUMENT.read_text(encoding="utf-8"), 64, 1, "sse2")
        listed = json.loads(kernel_list.build_file(FIELD_LIST).read_text(encoding="utf-8"))
        for result in doc["results"]:
            self.assertEqual(list(result), listed["results"])
        self.assertEqual([(r["held_up_retaken"], r["held_up_kept"]) for r in doc["results"]], [(2, 1), (0, 0)])
        self.assertEqual(details(doc, doc["results"][0])["held_up_retaken"], 2)
        self.assertIn("2 samples were taken again because one thread was held up.", page._warnings([doc], [], {}, 0))
        header = results_csv([doc]).splitlines()[0].split(",")
        self.assertEqual(header, ["build"] + listed["results"] + listed["run"][:-1] + listed["facts"])


if __name__ == "__main__":
    unittest.main(verbosity=2)
