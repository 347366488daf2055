#!/usr/bin/env python3
"""Writes the man page of a program from its own --help and --version, so
that the page says what the program says and nothing else needs to be kept
in step with it.

    roofline_man_page.py --kind program|mpi|report --name NAME --version V
        [--see-also A,B,...] --out FILE -- COMMAND...

COMMAND is how to start the program (for the report: python3 and the
launcher). --help gives the synopsis (its usage line), the options (the
lines that start with two blanks and a dash, with the more indented lines
that follow them) and, for the report, the description (the paragraph after
the usage) and what follows the options (the last paragraph, split at
"Exit status:"). --version gives the version section. The page is roff for
man(1), with no date in it, so that building twice gives the same file.
"""

import argparse
import os
import re
import subprocess
import sys
from pathlib import Path
from typing import List, Tuple

# What each kind of program is: the NAME line and the first paragraph.
SUMMARY = {
    "program": "times loop kernels over arrays of doubles at fixed arithmetic intensities",
    "mpi": "times loop kernels at fixed arithmetic intensities on every rank of an MPI job",
    "report": "sweeps the roofline programs over array sizes and writes a roofline report",
}
DESCRIPTION = {
    "program": "Times loop kernels over arrays of doubles at fixed arithmetic intensities (FLOPs per byte, "
               "the Roofline model's quantity). The roofline programs share one driver and differ only in "
               "how the kernel module is compiled; this one is the {build} build. With -s and -r alone it "
               "prints the array size and the number of runs, three lines as it sets up (allocating, filling, "
               "warming up), the warm-up's timing line, then for each kernel its label and a timing line; any "
               "long option below turns on statistics mode.",
    "mpi": "The {build} build's program for MPI jobs: statistics mode on every rank at once, in step, "
           "reported on rank 0. Start it under mpirun or srun; -s and --threads are per rank.",
}
EXIT_STATUS = {
    "program": "0 when the run finished, and for --help and --version; 1 for a usage error or a failure, "
               "with its message on standard error.",
}
EXIT_STATUS["mpi"] = EXIT_STATUS["program"]


def run(command: List[str], option: str) -> str:
    env = dict(os.environ, COLUMNS="80", LC_ALL="C")
    done = subprocess.run(command + [option], capture_output=True, text=True, env=env, stdin=subprocess.DEVNULL,
                          timeout=60)
    if done.returncode != 0:
        sys.exit(f"roofline_man_page.py: {' '.join(command)} {option} failed (exit status {done.returncode}): "
                 f"{done.stderr.strip()}")
    return done.stdout


def roff(text: str) -> str:
    """Text as roff: backslashes and dashes escaped, no line taken for a
    request."""
    text = text.replace("\\", "\\e").replace("-", "\\-")
    return "\n".join("\\&" + line if line.startswith((".", "'")) else line for line in text.split("\n"))


def options_of(lines: List[str]) -> List[Tuple[str, str]]:
    """(option, description) for each option line of a help text."""
    options: List[Tuple[str, str]] = []
    for line in lines:
        head = re.match(r"^  (-\S.*?)(?:\s{2,}(\S.*))?$", line)
        if head:
            options.append((head.group(1), head.group(2) or ""))
        elif options and re.match(r"^\s{3,}\S", line):
            name, text = options[-1]
            options[-1] = (name, (text + " " + line.strip()).strip())
    return options


def paragraphs(text: str) -> List[str]:
    return [" ".join(p.split()) for p in re.split(r"\n\s*\n", text) if p.strip()]


def page(kind: str, name: str, version: str, help_text: str, version_text: str, see_also: List[str]) -> str:
    lines = help_text.splitlines()
    usage = next((l for l in lines if re.match(r"(?i)^usage:", l)), None)
    if usage is None:
        sys.exit(f"roofline_man_page.py: the --help of {name} has no usage line")
    # The usage line names the program as its text does; the page names it
    # by the name it is installed as. Argparse's usage may go on over more
    # lines, indented.
    at = lines.index(usage) + 1
    words = usage.split()[2:]
    while at < len(lines) and lines[at].startswith(" " * 8):
        words += lines[at].split()
        at += 1
    synopsis = " ".join(words)
    if kind != "report":
        synopsis += " [option]..."

    if kind == "report":
        # Argparse's layout: the description, the option sections (each a
        # header line ending in a colon), the epilog.
        blocks = [b.strip("\n") for b in re.split(r"\n\s*\n", "\n".join(lines[at:])) if b.strip()]
        description = paragraphs(blocks[0]) if blocks else []
        last = blocks[-1] if len(blocks) > 1 else ""
        tail = " ".join(last.split()) if not last.split("\n")[0].endswith(":") else ""
        notes, _, exit_status = tail.partition("Exit status:")
        notes, exit_status = [notes.strip()] if notes.strip() else [], exit_status.strip()
    else:
        description = [DESCRIPTION[kind].format(build=re.sub(r"^roofline_(mpi_)?", "", name))]
        notes, exit_status = [], EXIT_STATUS[kind]
    options = options_of(lines)
    if not options:
        sys.exit(f"roofline_man_page.py: the --help of {name} lists no options")

    out = [f'.TH {name.upper()} 1 "" "roofline {version}" "User Commands"',
           ".SH NAME", roff(f"{name} - {SUMMARY[kind]}"),
           ".SH SYNOPSIS", f".B {roff(name)}", roff(synopsis),
           ".SH DESCRIPTION"]
    for number, text in enumerate(description):
        out += ([".PP"] if number else []) + [roff(text)]
    out.append(".SH OPTIONS")
    for option, text in options:
        out += [".TP", f".B {roff(option)}", roff(text)]
    for text in notes:
        out += [".SH NOTES", roff(text)]
    if exit_status:
        out += [".SH EXIT STATUS", roff(exit_status)]
    # The report's further lines name the folders of the copy that ran.
    version_lines = version_text.strip().splitlines()[:1 if kind == "report" else None]
    out.append(".SH VERSION")
    out += [roff(line) + "\n.br" for line in version_lines]
    others = [o for o in see_also if o and o != name]
    if others:
        out.append(".SH SEE ALSO")
        out.append(",\n".join(f".BR {roff(o)} (1)" for o in others))
    return "\n".join(out) + "\n"


def main() -> int:
    parser = argparse.ArgumentParser(description="Writes a man page from a program's --help and --version.")
    parser.add_argument("--kind", choices=sorted(SUMMARY), required=True)
    parser.add_argument("--name", required=True)
    parser.add_argument("--version", required=True, help="the project's version, for the page's header")
    parser.add_argument("--see-also", default="")
    parser.add_argument("--out", type=Path, required=True)
    parser.add_argument("command", nargs="+")
    options = parser.parse_args()
    text = page(options.kind, options.name, options.version, run(options.command, "--help"),
                run(options.command, "--version"), options.see_also.split(","))
    # Written beside, then renamed: an interrupted build leaves no half page.
    part = options.out.with_name(options.out.name + ".part")
    part.parent.mkdir(parents=True, exist_ok=True)
    part.write_text(text)
    os.replace(part, options.out)
    return 0


if __name__ == "__main__":
    sys.exit(main())
