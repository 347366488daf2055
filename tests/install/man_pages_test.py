#!/usr/bin/env python3
"""The man pages the build writes, rendered by man -l as a user reads them.

    man_pages_test.py --build-dir DIR --version VERSION

One page per program of DIR's roofline_builds.json (MPI programs too) and
one for roofline-report, no others. Each renders with no warning from man or
groff, and shows its name and version in the header, the sections NAME,
SYNOPSIS, DESCRIPTION, OPTIONS and VERSION, and every option its program's
--help lists. Exit status 77 (skipped) without man (Debian's man-db); with
CI=true that is a failure.
"""

import argparse
import os
import re
import subprocess
import sys
from pathlib import Path

from install_layout import SOURCE, finish, missing_tool, program_names

SECTIONS = ("NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "VERSION")


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--build-dir", type=Path, required=True)
    parser.add_argument("--version", required=True)
    options = parser.parse_args()
    build_dir = options.build_dir.resolve()
    missing = missing_tool("man", "man-db", "man page")
    if missing is not None:
        return missing

    programs = sum(program_names(build_dir).values(), [])
    pages = build_dir / "man"
    problems = []
    made = sorted(p.name for p in pages.glob("*.1"))
    if made != sorted(f"{p}.1" for p in programs):
        problems.append(f"pages made: {made}, one per program expected: {sorted(programs)}")
    # Wide lines, plain ASCII: no option is broken across lines or hyphenated.
    env = dict(os.environ, MANWIDTH="400", LC_ALL="C", MANPAGER="cat", PAGER="cat")
    for program in programs:
        page = pages / f"{program}.1"
        if not page.is_file():
            continue
        done = subprocess.run(["man", "--warnings", "-l", str(page)], capture_output=True, text=True, env=env,
                              stdin=subprocess.DEVNULL, timeout=60)
        if done.returncode != 0 or done.stderr:
            problems.append(f"{page.name}: man exit status {done.returncode}, stderr {done.stderr!r}")
            continue
        text = done.stdout
        lines = text.splitlines()
        if not lines or not lines[0].startswith(f"{program.upper()}(1)"):
            problems.append(f"{page.name}: header {lines[:1]}")
        if not lines or f"roofline {options.version}" not in lines[-1]:
            problems.append(f"{page.name}: footer {lines[-1:]} does not name roofline {options.version}")
        for section in SECTIONS:
            if not re.search(rf"^{section}$", text, re.M):
                problems.append(f"{page.name}: no {section} section")
        command = ([sys.executable, str(SOURCE / "tools" / program)] if program == "roofline-report"
                   else [str(build_dir / program)])
        help_text = subprocess.run(command + ["--help"], capture_output=True, text=True,
                                   env=dict(os.environ, COLUMNS="80"), timeout=60).stdout
        listed = re.findall(r"^  (-[^\s,=]+)", help_text, re.M) + re.findall(r"^  -\S+, (--[^\s=]+)", help_text, re.M)
        if len(listed) < 3:
            problems.append(f"{program} --help lists only {listed}")
        for option in listed:
            if not re.search(rf"^\s+(?:-\S+, )?{re.escape(option)}\b", text, re.M):
                problems.append(f"{page.name}: no {option}")
    return finish(problems, f"{len(programs)} pages")


if __name__ == "__main__":
    sys.exit(main())
