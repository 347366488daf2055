#!/usr/bin/env python3
"""The faults roofline-report meets, each from a small fixture, with
stand-in programs: bad program output, a hung program, a signal at each
step of the final swap (and as the tool starts, and as a program starts),
files put in --out during the run, two runs on one --out, an --out that
cannot take a report, a build list that cannot be read, a full disk, the
second rename failing where there is no exchange, standard output that
cannot be written, and leftovers of killed runs. Each case checks the exit status, the tool's one line on
standard error (and no traceback), and that the previous report is byte
for byte as it was (or, once the swap is done, that the new one is whole),
with nothing left beside it.

Cases that need a tmpfs mount are skipped, with the reason, where the test
cannot mount one (not root, no CAP_SYS_ADMIN).
"""

import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import textwrap
import time
import unittest
from pathlib import Path

from unittest import mock

from report_fixture import TOOL, stand_in_programs, temporary_directory
from roofline_report import cli
from roofline_report.running import process
from roofline_report.errors import Interrupted, RunError
from roofline_report.output.out_folder import OutFolder
from roofline_report.output.read_back import read_back_problem
from roofline_report.report import REPORT_FILES

TIMEOUT = 60

# A stand-in for roofline_<build>: writes the fixture document for the size
# and threads asked for. The probe's run (-r 1) always succeeds; a sweep's
# run does what FAKE_FAULT says: writes bad output of a kind, hangs (with a
# child in its process group, both pids written to FAKE_PIDS), fills the
# file system holding FAKE_FILL, or nothing wrong. Each sweep run is logged
# in FAKE_LOG.
FAKE_PROGRAM = textwrap.dedent("""\
    #!{python}
    import json, os, signal, subprocess, sys, time
    build = os.path.basename(sys.argv[0])[len("roofline_"):]
    args = sys.argv[1:]
    n = int(args[args.index("-s") + 1])
    threads = int(next(a.split("=")[1] for a in args if a.startswith("--threads=")))
    doc = json.load(open(os.path.join(os.path.dirname(sys.argv[0]), "template.json")))
    doc["profile"]["name"] = build
    doc["run"].update(n=n, bytes_per_array=8 * n, threads=threads, places=os.environ.get("OMP_PLACES", "unset"),
                      proc_bind=os.environ.get("OMP_PROC_BIND", "false"))
    if args[args.index("-r") + 1] == "1":
        sys.stdout.write(json.dumps(doc))
        sys.exit(0)
    with open(os.environ["FAKE_LOG"], "a") as log:
        log.write(f"{{build}} {{n}}\\n")
    fault = os.environ.get("FAKE_FAULT", "")
    text = json.dumps(doc, indent=1) + "\\n"
    if fault == "hang":
        sleeper = subprocess.Popen(["sleep", "600"])
        with open(os.environ["FAKE_PIDS"] + ".part", "w") as pids:
            pids.write(f"{{os.getpid()}} {{sleeper.pid}}\\n")
        os.rename(os.environ["FAKE_PIDS"] + ".part", os.environ["FAKE_PIDS"])
        time.sleep(600)
    elif fault == "fill":
        filler = os.open(os.path.join(os.environ["FAKE_FILL"], "filler"), os.O_WRONLY | os.O_CREAT)
        try:
            while True:
                os.write(filler, b"x" * 4096)
        except OSError:
            os.close(filler)
    elif fault == "endless":
        while True:
            sys.stdout.write(text)
    elif fault == "crash":
        os.kill(os.getpid(), signal.SIGSEGV)
    elif fault == "fail":
        sys.stderr.write("./roofline_" + build + ": One of the mallocs failed \\n")
        sys.exit(1)
    elif fault == "empty":
        text = ""
    elif fault == "not-json":
        text = "Roofline benchmark\\n"
    elif fault == "cut-off":
        text = text[: len(text) // 2]
    elif fault == "missing-key":
        del doc["results"][2]["gbytes_per_s_best"]
        text = json.dumps(doc)
    elif fault == "unknown-bound":
        doc["results"][1]["bound"] = "cache"
        text = json.dumps(doc)
    elif fault == "nan":
        doc["results"][0]["gflops_best"] = float("nan")
        text = json.dumps(doc)
    elif fault == "huge":
        text = json.dumps(doc).replace('"cv": 0.0', '"cv": 1e999', 1)
    elif fault == "wrong-type":
        doc["run"]["threads"] = "1"
        text = json.dumps(doc)
    elif fault == "wrong-size":
        doc["run"]["n"] = n + 1
        text = json.dumps(doc)
    elif fault == "no-results":
        doc["results"] = []
        text = json.dumps(doc)
    elif fault == "zero-rate":
        for result in doc["results"]:
            result["gflops_best"] = 0
        text = json.dumps(doc)
    elif fault == "no-flops":
        doc["results"][2]["flops_per_element"] = 0
        text = json.dumps(doc)
    elif fault == "no-bytes":
        doc["results"][4].update(bytes_read_per_element=0, bytes_written_per_element=0)
        text = json.dumps(doc)
    elif fault == "empty-cache":
        for cache in doc["machine"]["caches"]:
            cache["size_bytes"] = 0
        text = json.dumps(doc)
    elif fault == "deep":
        text = "[" * 100000 + "]" * 100000
    elif fault == "control-chars":
        doc["machine"]["cpu_model"] = "Fixture\\x1b[31m\\x01\\x0c CPU\\ud800"
        text = json.dumps(doc)
    elif fault == "not-utf8":
        sys.stdout.buffer.write(json.dumps(doc).encode().replace(b"Fixture", b"Fix\\xffture"))
        sys.exit(0)
    sys.stdout.write(text)
""")


def tree(path):
    """Every file under path, by relative name, with its bytes."""
    return {str(p.relative_to(path)): p.read_bytes() for p in sorted(path.rglob("*")) if p.is_file()}


class Faults(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        # The stand-ins, and the good report each case starts from: 4 KiB
        # arrays of the avx build (the runs under test sweep 8 KiB).
        cls.shared = Path(tempfile.mkdtemp())
        cls.addClassCleanup(shutil.rmtree, cls.shared, True)
        cls.bin = cls.shared / "bin"
        stand_in_programs(cls.bin, FAKE_PROGRAM)
        cls.previous = cls.shared / "previous"
        done = subprocess.run([sys.executable, str(TOOL), "--bin-dir", str(cls.bin), "--out", str(cls.previous),
                               "--builds", "avx", "--sizes", "4KiB"], stdin=subprocess.DEVNULL, capture_output=True,
                              text=True, env=dict(os.environ, FAKE_LOG=str(cls.shared / "log")), timeout=TIMEOUT)
        if done.returncode != 0:
            raise AssertionError(f"the previous report: {done.stderr}")

    def setUp(self):
        self.work = temporary_directory(self)
        self.log = self.work / "log"
        self.pids = self.work / "pids"
        self.env = dict(os.environ, FAKE_LOG=str(self.log), FAKE_PIDS=str(self.pids))
        self.env.pop("ROOFLINE_REPORT_STOP_AT", None)
        self.use_parent(self.work / "reports")

    def use_parent(self, parent):
        """Puts --out in parent, holding a copy of the previous report."""
        self.out = parent / "report"
        shutil.copytree(self.previous, self.out)
        self.before = tree(self.out)
        self.assertTrue(self.before)

    def command(self, *args, out=None):
        return [sys.executable, str(TOOL), "--bin-dir", str(self.bin), "--out", str(out or self.out),
                "--builds", "avx", *args]

    def tool(self, *args, out=None, stdout=subprocess.PIPE, cwd=None, **env):
        return subprocess.run(self.command(*args, out=out), stdin=subprocess.DEVNULL, stdout=stdout,
                              stderr=subprocess.PIPE, text=True, env=dict(self.env, **env), timeout=TIMEOUT,
                              cwd=cwd)

    def start(self, *args, **env):
        """The tool started in the background; returns it once it reports
        that it stopped at ROOFLINE_REPORT_STOP_AT (given in env)."""
        run = subprocess.Popen(self.command(*args), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True, env=dict(self.env, **env))
        self.addCleanup(end, run)
        # Notes (a busy machine) may come first.
        for line in run.stderr:
            if line == f"roofline-report: stopped at {env['ROOFLINE_REPORT_STOP_AT']}\n":
                return run
        self.fail(f"the tool ended (status {run.wait()}) before it reached {env['ROOFLINE_REPORT_STOP_AT']}")

    def finish(self, run):
        stdout, stderr = run.communicate(timeout=TIMEOUT)
        return subprocess.CompletedProcess(run.args, run.returncode, stdout, stderr)

    def swept(self):
        return self.log.read_text().splitlines() if self.log.exists() else []

    def assert_failure(self, done, status, message):
        """Exit status, the message on the last line of standard error, one
        line of the tool's own, no traceback, nothing on standard output."""
        self.assertEqual(done.returncode, status, done.stderr)
        self.assertNotIn("Traceback", done.stderr)
        self.assertNotIn("Exception ignored", done.stderr)
        last = done.stderr.splitlines()[-1] if done.stderr else ""
        self.assertTrue(last.startswith("roofline-report: "), done.stderr)
        self.assertIn(message, last)
        if done.stdout is not None:
            self.assertEqual(done.stdout, "")

    def assert_kept(self):
        """The previous report as it was, and nothing beside it."""
        self.assertEqual(tree(self.out), self.before)
        self.assertEqual(sorted(os.listdir(self.out.parent)), ["report"])

    def assert_replaced(self):
        """The new report (8 KiB arrays) whole in --out, nothing beside it."""
        self.assertEqual(sorted(os.listdir(self.out.parent)), ["report"])
        docs = json.loads((self.out / "results.json").read_text())
        self.assertEqual({d["run"]["n"] for d in docs}, {1024})
        for name, data in tree(self.out).items():
            self.assertIsNone(read_back_problem(name, data), name)

    def mount_tmpfs(self, where, options):
        where.mkdir(parents=True, exist_ok=True)
        done = subprocess.run(["mount", "-t", "tmpfs", "-o", options, "tmpfs", str(where)],
                              capture_output=True, text=True)
        if done.returncode != 0:
            self.skipTest(f"cannot mount a tmpfs here ({done.stderr.strip() or done.returncode}); "
                          f"run as root with CAP_SYS_ADMIN")
        self.addCleanup(subprocess.run, ["umount", "-l", str(where)], capture_output=True)

    # --------------------------------------------------- program output ----

    def test_bad_program_output(self):
        what = "roofline_avx at 1024 elements (8 KiB per array), 1 thread"
        not_document = f"{what}: its output is not the statistics document: "
        cases = [
            # FAKE_FAULT, what the last line says
            ("empty", not_document + "it wrote nothing to standard output"),
            ("not-json", not_document + "not JSON: Expecting value: line 1 column 1"),
            ("cut-off", not_document + "not JSON: "),
            ("missing-key", not_document + "results[2].gbytes_per_s_best is missing"),
            ("unknown-bound", not_document + 'results[1].bound is "cache", not memory, compute or either'),
            ("nan", not_document + "it holds NaN, which JSON does not allow"),
            ("huge", not_document + "it holds 1e999, a number too large for a double"),
            ("wrong-type", not_document + 'run.threads is "1", not a whole number of at least 1'),
            ("wrong-size", not_document + "run.n is 1025, not the 1024 asked for"),
            ("no-results", not_document + "results is missing or empty"),
            ("zero-rate", not_document + "results[0].gflops_best is 0, not a finite number above 0"),
            ("no-flops", not_document + "results[2].flops_per_element is 0, not a finite number above 0"),
            ("no-bytes", not_document + "results[4].bytes_read_per_element and bytes_written_per_element are "
                                        "both 0"),
            ("empty-cache", not_document + "machine.caches[0].size_bytes is 0, not a whole number of at least 1"),
            ("deep", not_document + "not JSON: too deeply nested"),
            ("endless", f"{what}: output too large: more than 64 MiB, far more than a statistics document, so it "
                        f"was killed"),
            ("not-utf8", not_document + "not UTF-8"),
            ("crash", f"{what} failed (killed by signal 11): `"),
            ("fail", f"{what} failed (exit status 1): `"),
        ]
        for fault, message in cases:
            with self.subTest(fault=fault):
                done = self.tool("--sizes", "8KiB", FAKE_FAULT=fault)
                self.assert_failure(done, 1, message)
                self.assertTrue(done.stderr.splitlines()[-1].endswith(
                    f"; the previous report in {self.out} is kept as it was"), done.stderr)
                self.assert_kept()
        self.assertIn("./roofline_avx: One of the mallocs failed", done.stderr)

    def test_machine_text_that_xml_cannot_carry(self):
        # A CPU model name with a terminal's escape, other controls and a
        # lone surrogate: each becomes U+FFFD wherever the name is shown.
        done = self.tool("--sizes", "8KiB", FAKE_FAULT="control-chars")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assert_replaced()
        for name in ("index.html", "roofline.svg", "bandwidth.svg", "results.csv", "ceilings.json"):
            with self.subTest(name=name):
                text = (self.out / name).read_text()
                if name.endswith(".json"):
                    text = json.dumps(json.loads(text), ensure_ascii=False)
                self.assertIn("Fixture\ufffd[31m\ufffd\ufffd CPU\ufffd", text)

    def test_hung_program_is_killed_with_its_group(self):
        done = self.tool("--sizes", "8KiB", "--run-timeout", "0.5", FAKE_FAULT="hang")
        self.assert_failure(done, 1, "roofline_avx at 1024 elements (8 KiB per array), 1 thread: no result "
                                     "within its time limit of 0.5 s, so it was killed")
        self.assert_kept()
        for pid in map(int, self.pids.read_text().split()):
            self.assertFalse(alive(pid), f"process {pid} of the hung run is still running")

    def test_signal_while_a_program_runs(self):
        run = subprocess.Popen(self.command("--sizes", "8KiB"), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True, env=dict(self.env, FAKE_FAULT="hang"))
        self.addCleanup(end, run)
        # The stand-in renames its pid file into place once it runs.
        wait_for(lambda: self.pids.exists())
        run.send_signal(signal.SIGHUP)
        done = self.finish(run)
        self.assert_failure(done, 129, f"stopped by SIGHUP; the previous report in {self.out} is kept as it was")
        self.assert_kept()
        for pid in map(int, self.pids.read_text().split()):
            self.assertFalse(alive(pid), f"process {pid} of the interrupted run is still running")

    # ---------------------------------------------------------- the swap ----

    def test_signal_at_each_step(self):
        kept = "; the previous report in {out} is kept as it was"
        cases = [
            # step, signal, exit status, the message, whether the old report
            # stays, a second signal sent again and again until the tool ends
            ("starting", signal.SIGINT, 130, "stopped by SIGINT", True, None),
            ("locked", signal.SIGINT, 130, "stopped by SIGINT" + kept, True, None),
            ("locked", signal.SIGINT, 130, "stopped by SIGINT" + kept, True, signal.SIGTERM),
            ("written", signal.SIGTERM, 143, "stopped by SIGTERM" + kept, True, None),
            ("verified", signal.SIGHUP, 129, "stopped by SIGHUP" + kept, True, None),
            ("swapped", signal.SIGINT, 130, "SIGINT: stopped after the new report was put in place in {out}", False,
             None),
            ("removed", signal.SIGTERM, 143, "SIGTERM: stopped after the new report was put in place in {out}",
             False, None),
        ]
        for step, signum, status, message, old_stays, then in cases:
            with self.subTest(step=step, signal=signum.name, then=then and then.name):
                run = self.start("--sizes", "8KiB", ROOFLINE_REPORT_STOP_AT=step)
                run.send_signal(signum)
                # The first signal's status stands, even when the next one
                # comes as the tool ends.
                while then and run.poll() is None:
                    run.send_signal(then)
                    time.sleep(0.001)
                done = self.finish(run)
                self.assert_failure(done, status, message.format(out=self.out))
                if old_stays:
                    self.assert_kept()
                else:
                    self.assert_replaced()
                    self.before = tree(self.out)

    def test_files_added_to_out_during_the_run(self):
        # A user's file in --out (or in the old report as it is replaced)
        # is never removed: before the swap it stops the run, after it the
        # old report's folder is left with the file and a note.
        def into_out(name):
            return lambda: self.out / name

        def into_old_report(name):
            # Where the file system has no exchange, the old report is in
            # .report.old-XXXXXXXX/report.
            return lambda: next(p for p in (*self.out.parent.glob(".report.partial-*"),
                                            *self.out.parent.glob(".report.old-*/report"))) / name

        refused = "--out {out}: the directory holds files this tool did not write ({what}); choose another " \
                  "--out or remove them; the previous report in {out} is kept as it was"
        cases = [
            # step, where the file goes, as a file (or under a folder of a
            # report file's name), exit status, the last line
            ("verified", into_out("notes.txt"), "notes.txt", 1, refused.format(out=self.out, what="notes.txt")),
            ("verified", into_out("index.html"), "index.html/thesis.tex", 1,
             refused.format(out=self.out, what="index.html as a directory")),
            ("swapped", into_old_report("notes.txt"), "notes.txt", 0,
             "the previous report's folder held files this tool does not write when it was replaced (notes.txt)"),
        ]
        for step, where, name, status, message in cases:
            with self.subTest(step=step, name=name):
                run = self.start("--sizes", "8KiB", ROOFLINE_REPORT_STOP_AT=step)
                path = where()
                if name.startswith("index.html/"):
                    path.unlink()
                    path.mkdir()
                    path = path / "thesis.tex"
                path.write_text("keep me\n")
                run.send_signal(signal.SIGUSR1)
                done = self.finish(run)
                self.assertEqual(done.returncode, status, done.stderr)
                self.assertNotIn("Traceback", done.stderr)
                self.assertTrue(done.stderr.endswith(f"{message}\n"), done.stderr)
                self.assertEqual(path.read_text(), "keep me\n")
                if status == 0:
                    # The new report in place; the old one's folder holds the file only.
                    self.assertEqual(tree(path.parent), {"notes.txt": b"keep me\n"})
                    self.assertTrue(done.stderr.endswith(f"roofline-report: left {path.parent}: {message}\n"))
                    for left in self.out.parent.glob(".report.*-*"):
                        shutil.rmtree(left)
                    self.assert_replaced()
                else:
                    self.assertEqual(done.stdout, "")
                    path.unlink()
                    if name.startswith("index.html/"):
                        path.parent.rmdir()
                        (self.out / "index.html").write_bytes(self.before["index.html"])
                    self.assert_kept()
                self.before = tree(self.out)

    def test_old_report_file_that_cannot_be_removed(self):
        # An immutable file of the old report: the new one is put in place,
        # and the note says which file stayed, and why.
        stuck = self.out / "results.csv"
        made = subprocess.run(["chattr", "+i", str(stuck)], capture_output=True, text=True)
        if made.returncode != 0:
            self.skipTest(f"cannot make a file immutable here ({made.stderr.strip()}); run as root on ext4")
        moved = []
        self.addCleanup(lambda: [subprocess.run(["chattr", "-i", str(p)]) for p in moved + [stuck]])
        done = self.tool("--sizes", "8KiB")
        moved += list(self.out.parent.glob(".report.*/results.csv"))
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(len(moved), 1, done.stderr)
        self.assertTrue(done.stderr.endswith(f"roofline-report: left {moved[0].parent}: could not remove the "
                                             f"previous report's results.csv: Operation not permitted\n"),
                        done.stderr)

    def test_leftovers_of_killed_runs_are_cleared(self):
        for step in ("locked", "written", "verified", "swapped"):
            with self.subTest(step=step):
                run = self.start("--sizes", "8KiB", ROOFLINE_REPORT_STOP_AT=step)
                end(run)
                left = sorted(os.listdir(self.out.parent))
                self.assertIn(".report.lock", left)
                self.assertEqual(len(left), 3, left)
                done = self.tool("--sizes", "8KiB")
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assert_replaced()

    def test_a_report_left_aside_is_put_back(self):
        # A run killed between renaming the old report aside and the new one
        # in, where the file system has no exchange; and a folder by a
        # leftover's name that holds something else.
        aside = self.out.parent / ".report.old-abcd1234"
        aside.mkdir()
        self.out.rename(aside / "report")
        stranger = self.out.parent / ".report.partial-zzzzzzzz"
        stranger.mkdir()
        (stranger / "notes.txt").write_text("keep me\n")
        done = self.tool("--sizes", "8KiB", FAKE_FAULT="not-json")
        self.assertEqual(done.returncode, 1, done.stderr)
        self.assertIn(f"roofline-report: put back the previous report in {self.out}, which a killed run had left "
                      f"in .report.old-abcd1234\n", done.stderr)
        self.assertIn(f"roofline-report: left {stranger} alone", done.stderr)
        self.assertEqual(tree(self.out), self.before)
        self.assertEqual(sorted(os.listdir(self.out.parent)), [".report.partial-zzzzzzzz", "report"])

    def test_swap_without_exchange(self):
        # The two renames of a file system without RENAME_EXCHANGE, and the
        # second failing: the old report goes back to --out.
        rename = os.rename
        new_page = {"index.html": b"<html><body>new</body></html>\n"}
        cases = [
            # the error of renaming the new report into --out (None: none),
            # what --out holds then
            (OSError(5, "Input/output error"), None),
            (None, new_page),
        ]
        for error, after in cases:
            with self.subTest(error=error):
                def failing(source, target, **kwargs):
                    if error is not None and Path(target) == self.out and ".partial-" in str(source):
                        raise error
                    return rename(source, target, **kwargs)

                notes = []
                folder = OutFolder(self.out, REPORT_FILES, notes.append)
                folder.open(0)
                folder.can_exchange = False
                folder.build(lambda d: (d / "index.html").write_bytes(new_page["index.html"]))
                with mock.patch("roofline_report.output.out_folder.os.rename", failing):
                    if error is None:
                        folder.commit()
                    else:
                        with self.assertRaisesRegex(RunError, f"cannot put the new report in place of "
                                                              f"{self.out}: Input/output error"):
                            folder.commit()
                folder.close()
                self.assertEqual(tree(self.out), after or self.before)
                self.assertEqual(sorted(os.listdir(self.out.parent)), ["report"])
                self.assertEqual(notes, [])
                self.before = tree(self.out)

    def test_signal_while_a_program_starts(self):
        # A signal that comes while Popen starts the child is raised once
        # the child is known, and the child is killed: Popen stands in here
        # with one that raises the signal after the child exists.
        popen = subprocess.Popen
        for signum in (signal.SIGINT, signal.SIGTERM):
            with self.subTest(signal=signum.name):
                started = []

                def starting(*args, **kwargs):
                    child = popen(*args, **kwargs)
                    started.append(child.pid)
                    signal.raise_signal(signum)
                    return child

                previous = signal.signal(signum, cli._interrupt)
                self.addCleanup(signal.signal, signum, previous)
                cli._signalled.clear()
                self.addCleanup(cli._signalled.clear)
                with mock.patch("roofline_report.running.process.subprocess.Popen", starting):
                    with self.assertRaises(Interrupted) as stop:
                        process.run_limited(["sleep", "600"], None)
                signal.signal(signum, previous)
                self.assertEqual(stop.exception.signum, signum)
                self.assertEqual(len(started), 1)
                self.assertFalse(alive(started[0]), "the child started as the signal came is still running")

    def test_read_back(self):
        # What the check before the swap finds in each kind of file, whole
        # and cut off, as a full disk or a killed writer leaves it.
        svg = '<svg xmlns="http://www.w3.org/2000/svg"><g><text>1.5 GB/s</text></g></svg>\n'
        page = "<!DOCTYPE html>\n<html><head><meta charset=utf-8><title>t</title></head><body><p>a<br>b</p>" \
               "<svg><path d='M0 0'/></svg></body></html>\n"
        cases = [
            # file name, its bytes, what is wrong (None: nothing)
            ("roofline.svg", svg.encode(), None),
            ("roofline.svg", svg.encode()[:40], "no element found"),
            ("index.html", page.encode(), None),
            ("index.html", page.replace("</p>", "").encode(), None),
            ("index.html", page.encode()[:-20], "cut off: <svg> is never closed"),
            ("index.html", page.encode()[:-8], "cut off: it does not end in </html>"),
            ("index.html", page.replace("</svg>", "").encode(), "</body> closes <body> before <svg>"),
            ("results.json", b'[{"a": 1}]\n', None),
            ("results.json", b'[{"a": 1}', "Expecting"),
            ("results.json", b'[NaN]', "holds NaN"),
            ("results.csv", b"a,b\n1,2\n", None),
            ("results.csv", b"a,b\n1,2", "cut off: the last line does not end"),
            ("results.csv", b"a,b\n1,2\n3\n", "line 3 has 1 fields, the header 2"),
            ("ceilings.json", b"", "empty"),
            ("index.html", b"<html>\xff</html>", "not UTF-8"),
        ]
        for name, data, problem in cases:
            with self.subTest(name=name, data=data[-20:]):
                found = read_back_problem(name, data)
                if problem is None:
                    self.assertIsNone(found)
                else:
                    self.assertIn(problem, found or "")

    # ------------------------------------------------------- concurrency ----

    def test_second_run_on_a_locked_folder_is_refused(self):
        first = self.start("--sizes", "8KiB", ROOFLINE_REPORT_STOP_AT="locked")
        second = self.tool("--sizes", "8KiB")
        self.assert_failure(second, 1, f"--out {self.out}: another roofline-report (process {first.pid}) is "
                                       f"writing this report; wait until it ends, or choose another --out")
        self.assertEqual(len(self.swept()), 0)
        first.send_signal(signal.SIGINT)
        self.assertEqual(self.finish(first).returncode, 130)
        self.assert_kept()

    def test_runs_at_once(self):
        runs = [subprocess.Popen(self.command("--sizes", "8KiB"), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, text=True, env=self.env) for _ in range(8)]
        results = [self.finish(run) for run in runs]
        self.assertIn(0, [r.returncode for r in results])
        for done in results:
            if done.returncode != 0:
                self.assert_failure(done, 1, "is writing this report; wait until it ends")
        self.assert_replaced()

    # ------------------------------------------- the output folder, before ----

    def test_refused_before_the_sweep(self):
        # An --out that cannot take a report, and a build list that cannot
        # be read: refused before any program runs, every fixture as it was.
        a_file = self.work / "a-file"
        a_file.write_text("keep me\n")
        thesis = self.work / "thesis"
        (thesis / "index.html").mkdir(parents=True)
        (thesis / "index.html" / "thesis.tex").write_text("keep me\n")
        site = self.work / "site"
        site.mkdir()
        (site / "index.html").write_text("<html><body>my page</body></html>\n")
        linked = self.work / "linked"
        linked.mkdir()
        (linked / "results.json").symlink_to(self.out / "results.json")
        latin1_bin = self.work / "latin1-bin"
        shutil.copytree(self.bin, latin1_bin, symlinks=True)
        list_path = latin1_bin / "roofline_builds.json"
        list_path.write_bytes(list_path.read_bytes().replace(b'"avx"', b'"avx\xe9"', 1))
        # Build lists of other faults, each in a --bin-dir of its own.
        bad_lists = {"nul": b'{"builds": [{"name": "avx", "program": "roofline_\\u0000avx"}]}',
                     "nan": b'{"builds": [{"name": "avx", "program": "roofline_avx", "vector_width": NaN}]}',
                     "empty": b'{"builds": []}', "deep": b"[" * 100000 + b"]" * 100000, "fifo": None}
        for name, data in bad_lists.items():
            shutil.copytree(self.bin, self.work / f"{name}-bin", symlinks=True)
            (self.work / f"{name}-bin" / "roofline_builds.json").unlink()
            if data is None:
                os.mkfifo(self.work / f"{name}-bin" / "roofline_builds.json")
            else:
                (self.work / f"{name}-bin" / "roofline_builds.json").write_bytes(data)
        # A lock file that cannot be opened: a folder by its name.
        (self.work / "lock-is-a-folder" / ".report.lock").mkdir(parents=True)
        fixtures = tree(self.work)
        long = self.work / ("x" * 300) / "report"
        cases = [
            # arguments, the folder to run in (None: the test's), exit
            # status, what the message says
            (["--out", str(self.work / "new" / "sub" / "..")], None, 2,
             f'--out {self.work}/new/sub/..: ends in ".."; give the folder by its own name, e.g. '
             f'--out {self.work}/new'),
            (["--out", str(a_file / "sub" / "report")], None, 2,
             f"--out {a_file}/sub/report: {a_file} is a file, not a directory"),
            (["--out", "/"], None, 2, "--out /: is a folder holding the current folder, which the report would "
                                      "replace; give a folder of its own, e.g. --out /roofline-report"),
            (["--out", "."], self.out, 2, f"--out {self.out}: is the current folder, which the report would "
                                          f"replace; give a folder of its own, e.g. --out {self.out}/roofline-report"),
            (["--out", ""], self.out, 2, f"--out {self.out}: is the current folder"),
            (["--out", str(long)], None, 2, f"--out {long}: File name too long"),
            (["--out", str(thesis)], None, 2,
             f"--out {thesis}: the directory holds files this tool did not write (index.html as a directory)"),
            (["--out", str(linked)], None, 2, f"--out {linked}: the directory holds files this tool did not write "
                                              f"(results.json as a symbolic link)"),
            (["--out", str(site)], None, 2, f"--out {site}: holds no results.json of this tool (a JSON list of "
                                            f"statistics documents), so it is not a report"),
            (["--bin-dir", str(latin1_bin)], None, 1,
             f"{list_path} is not a list of builds: not UTF-8 (invalid continuation byte at byte "),
            (["--bin-dir", str(self.work / "nul-bin")], None, 1,
             "roofline_builds.json is not a list of builds: builds[0] has no name or program, or one that is no "
             'file name: {"name": "avx", "program": "roofline_\\u0000avx"}'),
            (["--bin-dir", str(self.work / "nan-bin")], None, 1,
             "roofline_builds.json is not a list of builds: it holds NaN, which JSON does not allow"),
            (["--bin-dir", str(self.work / "empty-bin")], None, 1,
             "roofline_builds.json is not a list of builds: the list of builds is empty"),
            (["--bin-dir", str(self.work / "deep-bin")], None, 1,
             "roofline_builds.json is not a list of builds: too deeply nested"),
            (["--bin-dir", str(self.work / "fifo-bin")], None, 1,
             "roofline_builds.json is not a list of builds: not a regular file"),
            (["--out", str(self.work / "lock-is-a-folder" / "report")], None, 2,
             f"--out {self.work}/lock-is-a-folder/report: cannot open its lock file "
             f"{self.work}/lock-is-a-folder/.report.lock: Is a directory"),
            (["--out", "report"], "removed", 2, "the current folder has been removed, so a relative --out or "
                                                "--bin-dir names nothing; give them as absolute paths"),
        ]
        for args, cwd, status, message in cases:
            with self.subTest(args=args):
                # The last --out and --bin-dir given count.
                if cwd == "removed":
                    # Run in a folder removed as the tool starts.
                    gone = self.work / "gone"
                    done = subprocess.run(["sh", "-c", 'mkdir "$0" && cd "$0" && rmdir "$0" && exec "$@"', str(gone),
                                           *self.command("--sizes", "8KiB", *args)], stdin=subprocess.DEVNULL,
                                          capture_output=True, text=True, env=self.env, timeout=TIMEOUT)
                else:
                    done = self.tool("--sizes", "8KiB", *args, cwd=cwd)
                self.assert_failure(done, status, message)
                self.assertEqual(len(own_lines(done.stderr)), 1, done.stderr)
                self.assertEqual(self.swept(), [])
                self.assert_kept()
                self.assertEqual(tree(self.work), fixtures)
                self.assertFalse((self.work / "new").exists())

    def test_mount_point_as_out(self):
        # A report in a folder that is a mount point.
        mounted = self.work / "mounted" / "report"
        self.mount_tmpfs(mounted, "size=4m")
        shutil.copytree(self.out, mounted, dirs_exist_ok=True)
        self.out = mounted
        self.assertEqual(tree(self.out), self.before)
        done = self.tool("--sizes", "8KiB", out=mounted)
        self.assert_failure(done, 2, f"--out {mounted}: is a mount point, which cannot be replaced by a new folder; "
                                     f"give a folder inside it, e.g. --out {mounted}/roofline-report")
        self.assertEqual(self.swept(), [])
        self.assert_kept()

    def test_read_only_parent(self):
        parent = self.work / "read-only"
        self.mount_tmpfs(parent, "size=4m")
        self.use_parent(parent)
        subprocess.run(["mount", "-o", "remount,ro", str(parent)], check=True)
        done = self.tool("--sizes", "8KiB")
        self.assert_failure(done, 2, f"--out {self.out}: cannot write in {parent}: Read-only file system")
        self.assertEqual(self.swept(), [])
        self.assertEqual(tree(self.out), self.before)

    def test_too_little_space_for_the_planned_report(self):
        parent = self.work / "small"
        self.mount_tmpfs(parent, "size=640k")
        self.use_parent(parent)
        # 16 sizes: a report of about 730 KiB, more than what is left.
        sizes = ",".join(str(1024 * k) for k in range(1, 17))
        done = self.tool("--sizes", sizes)
        self.assert_failure(done, 1, f"free in {parent}, and a report of this sweep takes about ")
        self.assertEqual(self.swept(), [])
        self.assert_kept()

    def test_disk_full_while_writing(self):
        parent = self.work / "filling"
        self.mount_tmpfs(parent, "size=2m")
        self.use_parent(parent)
        # The stand-in fills the file system as the sweep runs, as another
        # program writing there would; the tool then cannot write the report.
        done = self.tool("--sizes", "8KiB", FAKE_FAULT="fill", FAKE_FILL=str(parent))
        self.assert_failure(done, 1, "cannot write the report: No space left on device")
        (parent / "filler").unlink()
        self.assert_kept()

    # --------------------------------------------------- standard output ----

    def test_summary_that_cannot_be_written(self):
        cases = [
            # how standard output is set up, what the message says
            ("/dev/full", "No space left on device"),
            ("closed", "closed"),
            ("a pipe nobody reads", "Broken pipe"),
        ]
        for where, reason in cases:
            with self.subTest(stdout=where):
                if where == "/dev/full":
                    with open("/dev/full", "w") as full:
                        done = self.tool("--sizes", "8KiB", stdout=full)
                elif where == "closed":
                    done = subprocess.run(["sh", "-c", 'exec "$@" >&-', "sh", *self.command("--sizes", "8KiB")],
                                          stdin=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
                                          env=self.env, timeout=TIMEOUT)
                else:
                    read, write = os.pipe()
                    os.close(read)
                    try:
                        done = self.tool("--sizes", "8KiB", stdout=write)
                    finally:
                        os.close(write)
                self.assert_failure(done, 1, f"the report is written to {self.out}, but its summary could not go "
                                             f"to standard output: {reason}")
                self.assertEqual(len(own_lines(done.stderr)), 1, done.stderr)
                self.assert_replaced()

    # ----------------------------------------------------- command lines ----

    def test_bad_numbers(self):
        cases = [
            # arguments, what the message says
            (["--sizes", "\u00b2"], "--sizes: '\u00b2' is not a size"),
            (["--sizes", "\u0663KiB"], "--sizes: '\u0663KiB' is not a size"),
            (["--samples", "\u0663"], "--samples: must be between 1 and 2147483647, in ASCII digits"),
            (["--samples", "+3"], "--samples: must be between 1 and 2147483647, in ASCII digits"),
            (["--min-time", "0x1p-10"], "--min-time: must be between 1e-06 and 10 seconds, in decimal"),
            (["--min-time", "nan"], "--min-time: must be between 1e-06 and 10 seconds, in decimal"),
            (["--min-time", "1_0"], "--min-time: must be between 1e-06 and 10 seconds, in decimal"),
            (["--run-timeout", "0"], "--run-timeout: must be between 0.001 and 604800 seconds, in decimal"),
            (["--run-timeout", "inf"], "--run-timeout: must be between 0.001 and 604800 seconds, in decimal"),
            (["--samples", "1" + "0" * 5000], "--samples: must be between 1 and 2147483647, in ASCII digits"),
            (["--sizes", "1" + "0" * 5000], "--sizes: '100000000000000000000000000000...' is more than 2147483647 "
                                            "elements, the most a program takes"),
            (["--sizes", "512", "--no-sweep", "--min-time", "10", "--samples", "3000"],
             "1 point in 2 rounds of 3000 samples of at least 10 s would take about 125 hours, more than the day "
             "this tool sets "
             "out on; give fewer --samples, a shorter --min-time or fewer --sizes"),
            (["--sizes", "8KiB", "--samples", "2147483647"], "1 point in 2 rounds of 2147483647 samples of at least "
                                                             "0.001 s would take about 23,597 hours"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                done = self.tool(*args)
                self.assert_failure(done, 2, f"roofline-report: error: {message}")
                self.assertEqual(len(own_lines(done.stderr)), 1, done.stderr)
                self.assertEqual(self.swept(), [])
                self.assert_kept()


def end(run):
    """Kills a run of the tool if it still runs, and closes its pipes."""
    if run.poll() is None:
        run.kill()
    run.communicate()


def own_lines(stderr):
    """The lines of standard error but a note that the machine is busy."""
    return [line for line in stderr.splitlines() if "the machine is busy" not in line]


def alive(pid):
    """Whether the process runs (a zombie, waiting for its parent, does not)."""
    try:
        state = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[0]
    except (OSError, IndexError):
        return False
    return state not in ("Z", "X")


def wait_for(condition):
    """Polls condition until it holds; fails after TIMEOUT seconds."""
    deadline = time.monotonic() + TIMEOUT
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting")
        time.sleep(0.01)


if __name__ == "__main__":
    unittest.main(verbosity=2)
