#!/usr/bin/env python3
"""cmake --install as a user runs it, and roofline-report as installed.

    install_test.py --build-dir DIR --version VERSION [unittest options]

Installs DIR into a temporary prefix and checks: the files installed (no
more, no fewer); the installed roofline-report, run from another folder with
only the prefix's bin/ added to PATH, writes a quick report that names the
version; its --version; installations it refuses (programs missing, the
build list missing, a program of another version), each with its whole
message; and installs that fail on the way (a read-only prefix, a read-only
man folder, a full prefix: tmpfs mounts, skipped where none can be made):
CMake's own message, no launcher left, no executable file that is not
whole.
"""

import argparse
import filecmp
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

from install_layout import REPORT, SOURCE, component_files, program_names

BUILD_DIR = VERSION = None  # set from the command line


def files_under(root: Path):
    return {str(p.relative_to(root)) for p in root.rglob("*") if p.is_file() or p.is_symlink()}


def install(prefix: Path):
    return subprocess.run(["cmake", "--install", str(BUILD_DIR), "--prefix", str(prefix)],
                          capture_output=True, text=True, stdin=subprocess.DEVNULL, timeout=300)


def run_report(prefix: Path, args, cwd: Path):
    # Nothing of the build or source tree on the way: PATH holds the
    # prefix's bin/ and the system's folders only.
    env = dict(os.environ, PATH=f"{prefix / 'bin'}:/usr/bin:/bin")
    return subprocess.run([REPORT, *args], capture_output=True, text=True, env=env, cwd=cwd,
                          stdin=subprocess.DEVNULL, timeout=600)


class Installed(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = Path(tempfile.mkdtemp())
        cls.prefix = cls.work / "prefix"
        done = install(cls.prefix)
        if done.returncode != 0:
            shutil.rmtree(cls.work, True)
            raise AssertionError(f"cmake --install failed ({done.returncode}):\n{done.stdout}{done.stderr}")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, True)

    def copy(self, name):
        """A copy of the installation to spoil."""
        copy = self.work / name
        shutil.copytree(self.prefix, copy, symlinks=True)
        self.addCleanup(shutil.rmtree, copy, True)
        return copy

    def test_installed_files(self):
        expected = set().union(*component_files(BUILD_DIR).values())
        self.assertEqual(files_under(self.prefix), expected)
        for name in sum(program_names(BUILD_DIR).values(), []):
            self.assertTrue(os.access(self.prefix / "bin" / name, os.X_OK), name)

    def test_quick_report_from_another_folder(self):
        elsewhere = self.work / "elsewhere"
        elsewhere.mkdir()
        done = run_report(self.prefix, ["--quick", "--builds", "sse2,avx", "--out", "report"], elsewhere)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertNotIn("building", done.stderr)
        self.assertIn("roofline report:", done.stdout)
        page = (elsewhere / "report" / "index.html").read_text()
        self.assertIn(f"<dt>Version</dt><dd>roofline-report {VERSION}; programs: roofline {VERSION}</dd>", page)
        docs = json.loads((elsewhere / "report" / "results.json").read_text())
        self.assertTrue(docs)
        self.assertEqual({d["version"] for d in docs}, {VERSION})
        self.assertEqual({d["profile"]["name"] for d in docs}, {"sse2", "avx"})
        ceilings = json.loads((elsewhere / "report" / "ceilings.json").read_text())
        self.assertEqual(ceilings["sweep"]["report_version"], VERSION)
        # The report is the only thing written, in the folder it ran in.
        self.assertEqual(os.listdir(elsewhere), ["report"])
        self.assertEqual(files_under(self.prefix), set().union(*component_files(BUILD_DIR).values()))

    def test_version(self):
        done = run_report(self.prefix, ["--version"], self.work)
        self.assertEqual((done.returncode, done.stdout, done.stderr),
                         (0, f"roofline-report {VERSION}\ninstalled, programs in {self.prefix / 'bin'}\n", ""))
        # The source tree's copy takes its version from CMakeLists.txt.
        done = subprocess.run([sys.executable, str(SOURCE / "tools" / REPORT), "--version"], capture_output=True,
                              text=True, cwd=self.work, timeout=60)
        self.assertEqual((done.returncode, done.stdout, done.stderr),
                         (0, f"roofline-report {VERSION}\nsource tree {SOURCE}, programs in "
                             f"{SOURCE / 'build' / 'release'}\n", ""))

    def test_refused_installations(self):
        # (name, how the installation is spoilt, arguments, the message)
        programs = [p for p in program_names(BUILD_DIR)["programs"] if p != REPORT]

        def remove_programs(prefix):
            for p in programs:
                (prefix / "bin" / p).unlink()

        def remove_build_list(prefix):
            (prefix / "share" / "roofline" / "roofline_builds.json").unlink()

        def other_version(prefix):
            stand_in = prefix / "bin" / "roofline_sse2"
            stand_in.unlink()
            stand_in.write_text('#!/bin/sh\necho "roofline 9.9.9"\necho "kernel build profile: sse2"\n')
            stand_in.chmod(0o755)

        searched = ("no {programs} in {bin}, the folder this installed roofline-report searched; install them "
                    "again (Debian: the roofline package), or point --bin-dir at the folder that holds them")
        cases = [
            ("programs missing", remove_programs, ["--quick"], searched),
            ("programs missing, named by --bin-dir", remove_programs, ["--quick", "--bin-dir", "{bin}"], searched),
            ("no build list", remove_build_list, ["--quick"],
             "no roofline_builds.json in {share}: this installation of roofline-report is incomplete (its "
             "programs would be in {bin}); install it again"),
            ("a program of another version", other_version, ["--quick", "--builds", "sse2"],
             "{bin}/roofline_sse2 is roofline 9.9.9, and this roofline-report is {version}: refusing programs "
             "of another version; install both of one version, or run the roofline-report that came with them"),
        ]
        for number, (name, spoil, args, message) in enumerate(cases):
            with self.subTest(name):
                prefix = self.copy(f"spoilt-{number}")
                spoil(prefix)
                words = {"bin": prefix / "bin", "share": prefix / "share" / "roofline", "version": VERSION,
                         "programs": ", ".join(programs)}
                done = run_report(prefix, [a.format(**words) for a in args] + ["--out", "report"], self.work)
                self.assertEqual((done.returncode, done.stdout, done.stderr),
                                 (1, "", f"roofline-report: {message.format(**words)}; nothing written\n"))
                self.assertFalse((self.work / "report").exists())


class FailedInstall(unittest.TestCase):
    """Installs that cannot finish: CMake's own message, and no launcher
    that would find half of what it needs."""

    def mount_tmpfs(self, where: Path, options: str):
        where.mkdir(parents=True, exist_ok=True)
        done = subprocess.run(["mount", "-t", "tmpfs", "-o", options, "tmpfs", str(where)],
                              capture_output=True, text=True)
        if done.returncode != 0:
            self.skipTest(f"cannot mount a tmpfs here ({done.stderr.strip() or done.returncode})")
        self.addCleanup(subprocess.run, ["umount", "-l", str(where)], capture_output=True)

    def test_failed_installs(self):
        # (name, the folder under the prefix that is mounted, mount options)
        # A whole install, to compare what a failed one leaves with (CMake
        # rewrites the programs' run paths as it installs them).
        whole = Path(tempfile.mkdtemp())
        self.addCleanup(shutil.rmtree, whole, True)
        self.assertEqual(install(whole).returncode, 0)
        cases = [("read-only prefix", ".", "ro"),
                 ("read-only man folder", "share/man", "ro"),
                 ("full prefix", ".", "size=600k")]
        for name, mounted, options in cases:
            with self.subTest(name):
                work = Path(tempfile.mkdtemp())
                self.addCleanup(shutil.rmtree, work, True)
                prefix = work / "prefix"
                self.mount_tmpfs(prefix / mounted, options)
                done = install(prefix)
                self.assertNotEqual(done.returncode, 0)
                self.assertIn("CMake Error", done.stderr)
                self.assertRegex(done.stderr, r"file (INSTALL )?cannot")
                left = files_under(prefix)
                if options == "ro" and mounted == ".":
                    self.assertEqual(left, set())
                self.assertNotIn(f"bin/{REPORT}", left)
                # A file cut short by a full disk is left without its
                # execute bits; every program left whole is its build's.
                for path in left:
                    if path.startswith("bin/") and os.access(prefix / path, os.X_OK):
                        self.assertTrue(filecmp.cmp(prefix / path, whole / path, shallow=False), path)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--build-dir", type=Path, required=True)
    parser.add_argument("--version", required=True)
    options, rest = parser.parse_known_args()
    BUILD_DIR, VERSION = options.build_dir.resolve(), options.version
    unittest.main(argv=[sys.argv[0], *rest])
