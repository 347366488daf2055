#!/usr/bin/env python3
"""Command-line behaviour of one roofline program.

Every case runs the program as a user would, under the name ./roofline, and
compares the exit status, the whole of standard output and the whole of
standard error with the case's expectation. An empty expectation means the
stream must be empty. Every program shares the driver, so one table holds
for all of them; CTest runs it once per program.

    cli_cases.py PROGRAM

The helpers above the table (running a program, the expected output of a
complete run, checking a report line) are shared with cli_fuzz.py.
"""

import argparse
import difflib
import os
import re
import resource
import signal
import subprocess
import sys
from decimal import Decimal
from typing import List, NamedTuple, Optional, Union

# Every program is started under this name, so that the error lines, which
# begin with the name the program was started under, read the same for every program.
ARGV0 = "./roofline"

# A hung program fails its case instead of stalling the whole test run.
HANG_GUARD_SECONDS = 120

USAGE = "USAGE: ./roofline -s <size> -r <runs> "

# The system's texts for the errno values the driver reports (C locale).
ERANGE = f"{ARGV0}: Numerical result out of range"
ENOMEM = f"{ARGV0}: Cannot allocate memory"
ENOSPC = f"{ARGV0}: No space left on device"

LARGEST_RUNS = 2147483647
LLONG_MAX = 2**63 - 1

# The message buffer of the error reporter holds 149 characters and its NUL.
MESSAGE_LIMIT = 149

PROGRESS = ["Allocated 3 arrays", "Filling arrays with dummy values", "Warming up cache"]
SECTION_LABELS = ["1/16 simple", "1/16 fuseaware", "8 simple", "8 fuseaware", "1/8 vo"]


class _Report:
    """Stands in an expected output for one report line, whose figures are timings."""

    def __repr__(self):
        return "<report line>"


REPORT = _Report()

# The report line that follows the warm-up and every kernel section. The
# figures are elapsed times: a sign could only come from a clock stepped back
# in the middle of a run, or from a fault.
REPORT_LINE = re.compile(
    r"Cache warming took ([0-9]+\.[0-9]{4}) microseconds = ([0-9]+\.[0-9]{4}) seconds"
    r" \(with test AI of 1/16 FLOPs/Byte\)\n"
)

# Both figures are rounded to 4 decimals, so the seconds figure is within
# 0.00005 s of the elapsed time and the microseconds figure within 0.00005 us;
# the slack on top covers the binary rounding of the product 1e6 x elapsed.
FIGURE_TOLERANCE_US = Decimal("50.00005") + Decimal("0.0001")

Line = Union[str, _Report]


def lines_of(text: str) -> List[str]:
    """The lines of a stream, each with its newline (the last one may lack
    it). Only a newline ends a line: blanks such as vertical tab or carriage
    return inside an echoed argument are part of it."""
    lines = [line + "\n" for line in text.split("\n")]
    lines[-1] = lines[-1][:-1]  # what follows the last newline has none
    if not lines[-1]:
        lines.pop()
    return lines


def announcements(size: int, runs: int) -> List[str]:
    return [
        f"Will run with array sizes of {size}",
        f"Will calculate min, max, avg for {runs} runs",
    ]


def complete_run(size: int, runs: int) -> List[Line]:
    """Standard output of a run that goes through: announcements, progress,
    the warm-up's report line, then each section's label and report line."""
    lines: List[Line] = announcements(size, runs) + PROGRESS + [REPORT]
    for label in SECTION_LABELS:
        lines += [label, REPORT]
    return lines


def error_lines(message: str) -> List[str]:
    """Standard error of the error reporter for one message: the program name,
    the message cut to the buffer, a blank and a newline."""
    text = f"{ARGV0}: {message[:MESSAGE_LIMIT]} \n"
    return [line[:-1] for line in lines_of(text)]


def allocation_refused() -> List[str]:
    return error_lines("One of the mallocs failed\n. a = (nil), b=(nil), c=(nil)") + [ENOMEM]


def report_problem(line: str) -> Optional[str]:
    """Why a line is not a well-formed report line, or None when it is."""
    match = REPORT_LINE.fullmatch(line)
    if match is None:
        return "not a report line"
    microseconds, seconds = (Decimal(figure) for figure in match.groups())
    if abs(microseconds - seconds * 1000000) > FIGURE_TOLERANCE_US:
        return f"{microseconds} microseconds is not 1e6 times {seconds} seconds"
    return None


def child_environment(extra: Optional[dict] = None) -> dict:
    env = dict(os.environ)
    # The C library's own texts (option diagnostics, strerror) in their
    # untranslated form.
    env["LC_ALL"] = "C"
    # With POSIXLY_CORRECT the option parser stops at the first operand
    # instead of moving operands behind the options.
    env.pop("POSIXLY_CORRECT", None)
    # A small thread team keeps the warm-up cheap when many runs go in parallel.
    env["OMP_NUM_THREADS"] = "2"
    env.update(extra or {})
    return env


class Outcome(NamedTuple):
    status: Optional[int]  # None when the process did not exit by itself
    stdout: str
    stderr: str
    abnormal: Optional[str]  # how the process ended when it did not exit
    # Standard output as bytes: the text above shows bytes that are not
    # UTF-8 as escapes, so only these tell whether the output was UTF-8.
    stdout_bytes: bytes = b""


def _text(data: bytes) -> str:
    return data.decode("utf-8", errors="backslashreplace")


def run_program(program: str, args: List[str], stdout_path: Optional[str] = None,
                env: Optional[dict] = None, open_files: Optional[int] = None) -> Outcome:
    """Runs the program with the arguments, both streams captured apart, or
    standard output sent to the file stdout_path; env adds to the
    environment; open_files, where given, limits the file descriptors the
    program may hold (ulimit -n)."""
    def limit_open_files():
        resource.setrlimit(resource.RLIMIT_NOFILE, (open_files, open_files))

    stdout_file = open(stdout_path, "wb") if stdout_path else None
    try:
        proc = subprocess.Popen(
            [ARGV0, *args], executable=program, env=child_environment(env),
            stdin=subprocess.DEVNULL, stdout=stdout_file or subprocess.PIPE, stderr=subprocess.PIPE,
            preexec_fn=limit_open_files if open_files is not None else None)
        try:
            out, err = proc.communicate(timeout=HANG_GUARD_SECONDS)
        except subprocess.TimeoutExpired:
            proc.kill()
            out, err = proc.communicate()
            return Outcome(None, _text(out or b""), _text(err), f"still running after {HANG_GUARD_SECONDS} s")
    finally:
        if stdout_file:
            stdout_file.close()
    if proc.returncode < 0:
        try:
            name = signal.Signals(-proc.returncode).name
        except ValueError:
            name = f"signal {-proc.returncode}"
        return Outcome(None, _text(out or b""), _text(err), f"killed by {name}", out or b"")
    return Outcome(proc.returncode, _text(out or b""), _text(err), None, out or b"")


def stream_problems(expected: List[Line], actual: str) -> List[str]:
    """Compares a whole stream with its expected lines; each line must end in
    a newline. Returns what is wrong, with a diff, or nothing."""
    actual_lines = lines_of(actual)
    problems = []
    # The expected text as it would read here: a report line that is well
    # formed counts as expected, so that the diff shows only real differences.
    rendered = []
    for index, line in enumerate(expected):
        if line is REPORT:
            candidate = actual_lines[index] if index < len(actual_lines) else None
            problem = report_problem(candidate) if candidate is not None else "missing"
            if problem is None:
                rendered.append(candidate)
            else:
                rendered.append(REPORT)
                if candidate is not None:
                    problems.append(f"line {index + 1}: {problem}")
        else:
            rendered.append(line + "\n")
    if rendered != actual_lines:
        # Lines are shown quoted, so that blanks at their ends and a missing
        # newline are visible.
        diff = difflib.unified_diff([repr(line) for line in rendered], [repr(line) for line in actual_lines],
                                    "expected", "actual", lineterm="", n=2)
        problems.append("\n".join(diff))
    return problems


class Case(NamedTuple):
    args: List[str]
    status: int
    stdout: List[Line]
    stderr: List[str]
    stdout_path: Optional[str] = None  # where standard output goes instead of a pipe
    env: Optional[dict] = None  # added to the environment


def run_case(program: str, case: Case) -> List[str]:
    outcome = run_program(program, case.args, case.stdout_path, case.env)
    if outcome.abnormal:
        return [outcome.abnormal]
    return run_case_outcome(case, outcome)


def run_case_outcome(case: Case, outcome: Outcome) -> List[str]:
    """Everything in which a finished run differs from the case."""
    problems = []
    if outcome.status != case.status:
        problems.append(f"exit status {outcome.status}, expected {case.status}")
    for name, expected, actual in (("stdout", case.stdout, outcome.stdout),
                                   ("stderr", case.stderr, outcome.stderr)):
        problems += [f"{name}: {problem}" for problem in stream_problems(expected, actual)]
    return problems


def usage_error(args, *trailing):
    """A usage error: the usage text, then whatever the error reporter adds."""
    return Case(args, 1, [], [USAGE, *trailing])


def operand_error(args, operand):
    # The message ends in a newline, so the closing blank stands on a line of its own.
    return Case(args, 1, [], error_lines(f"Non-option argument {operand}\n"))


def runs_too_large(args, *trailing):
    return Case(args, 1, [], error_lines(f"Only size between 1 to {LARGEST_RUNS} allowed.") + list(trailing))


def refused(args, size, runs):
    # The announcements are out before the allocation is tried.
    return Case(args, 1, announcements(size, runs), allocation_refused())


def option_error(args, diagnostic):
    # The option parser reports the fault itself, then the usage text follows.
    return Case(args, 1, [], [f"{ARGV0}: {diagnostic}", USAGE])


HUGE = "99999999999999999999"
LONG_OPERAND = "".join(chr(ord("a") + i % 26) for i in range(500))
# "Non-option argument " takes 20 characters of the 149.
OPERAND_ROOM = MESSAGE_LIMIT - len("Non-option argument ")

CASES: List[Case] = [
    # Runs that go through: the numbers announced are the converted ones.
    Case(["-s", "100", "-r", "3"], 0, complete_run(100, 3), []),
    Case(["-s", "1", "-r", "1"], 0, complete_run(1, 1), []),
    Case(["-s", "100abc", "-r", "3"], 0, complete_run(100, 3), []),
    Case(["-s", "12", "-r", "2x"], 0, complete_run(12, 2), []),
    Case(["-s", "  +7", "-r", "\t+2"], 0, complete_run(7, 2), []),
    Case(["-s", "\n\v\f\r 9", "-r", " 1"], 0, complete_run(9, 1), []),
    Case(["-s", "010", "-r", "08"], 0, complete_run(10, 8), []),  # base 10, never octal
    Case(["-s", "0100", "-r", "09"], 0, complete_run(100, 9), []),
    Case(["-s", "3", "-r", str(LARGEST_RUNS)], 0, complete_run(3, LARGEST_RUNS), []),
    Case(["-s", "5", "-s", "7", "-r", "1"], 0, complete_run(7, 1), []),
    Case(["-r", "9", "-s", "2", "-r", "4"], 0, complete_run(2, 4), []),
    Case(["-s4", "-r2"], 0, complete_run(4, 2), []),
    Case(["-s", "2", "-r", "1", "--"], 0, complete_run(2, 1), []),

    # Standard output that cannot be written is a failure, reported with errno.
    Case(["-s", "1", "-r", "1"], 1, [], error_lines("Write error on standard output") + [ENOSPC],
         stdout_path="/dev/full"),

    # Options missing: the usage text alone.
    usage_error([]),
    usage_error(["-s", "100"]),
    usage_error(["-r", "3"]),
    usage_error(["--"]),
    usage_error(["-s", "-r", "-r", "1"]),  # -s takes "-r" as its text, which is no number

    # The OpenMP runtime reads its settings before main and leaves ERANGE in
    # errno for a malformed one; that is no failure of the run, so no errno
    # line follows the usage text. (The runtime's own warning starts with an
    # empty line.)
    Case([], 1, [], ["", "libgomp: Invalid value for environment variable OMP_STACKSIZE", USAGE],
         env={"OMP_STACKSIZE": "99999999999999999999"}),
]

# Sizes and run counts that convert to 0 or less: no digits at all, zero,
# negative, a sign without digits, and hexadecimal, which base 10 reads as 0.
NOT_POSITIVE = ["0", "-5", "abc", "", " ", "+", "-", "+-3", "-0", "0x10", "-1", "-2147483648"]
CASES += [usage_error(["-s", text, "-r", "3"]) for text in NOT_POSITIVE]
CASES += [usage_error(["-s", "100", "-r", text]) for text in NOT_POSITIVE]

CASES += [
    # A clamped conversion leaves ERANGE behind, and the error reporter shows it.
    usage_error(["-s", "-" + HUGE, "-r", "3"], ERANGE),
    usage_error(["-s", "100", "-r", "-" + HUGE], ERANGE),
    usage_error(["-s", HUGE, "-r", "0"], ERANGE),  # errno of the size conversion lasts

    # The run count must fit a 32-bit int; the message names the limit.
    runs_too_large(["-s", "1", "-r", str(LARGEST_RUNS + 1)]),
    runs_too_large(["-s", "1", "-r", str(LLONG_MAX)]),
    runs_too_large(["-s", "1", "-r", "4294967297"]),  # 2^32 + 1 must not pass as 1
    runs_too_large(["-s", "1", "-r", HUGE], ERANGE),
    runs_too_large(["-s", "1", "-r", str(LLONG_MAX + 1)], ERANGE),
    # The size is tested before the run count is even converted.
    usage_error(["-s", "0", "-r", str(LARGEST_RUNS + 1)]),
    usage_error(["-s", "0", "-r", HUGE]),

    # Arrays larger than memory, and sizes whose byte count would wrap 64 bits,
    # are refused before any array is touched. A clamped size is announced as
    # the largest 64-bit value; the refusal replaces its ERANGE.
    refused(["-s", HUGE, "-r", "1"], LLONG_MAX, 1),
    refused(["-s", str(LLONG_MAX), "-r", "2"], LLONG_MAX, 2),
    refused(["-s", str(2**61), "-r", "1"], 2**61, 1),
    refused(["-s", str(2**61 + 1), "-r", "1"], 2**61 + 1, 1),
    refused(["-s", str(2**61 - 1), "-r", "1"], 2**61 - 1, 1),
    refused(["-s", str(2**62 + 2**61), "-r", "1"], 2**62 + 2**61, 1),
    refused(["-s", "1000000000000000", "-r", "1"], 1000000000000000, 1),

    # Operands are refused before anything else is tested, wherever they stand
    # among the options; the first one is named.
    operand_error(["-s", "1", "-r", "1", "extra"], "extra"),
    operand_error(["extra", "-s", "1", "-r", "1"], "extra"),
    operand_error(["extra"], "extra"),
    operand_error(["-s", "1", "first", "-r", "1", "second"], "first"),
    operand_error(["-s", "1", "-r", HUGE, "extra"], "extra"),  # no conversion yet, so no errno
    operand_error(["-s", "0", "-r", "0", "extra"], "extra"),
    operand_error(["-s", "1", "--", "-r", "1"], "-r"),
    operand_error(["-s", "-r", "1"], "1"),
    operand_error(["-s", "1", "-r", "1", "-"], "-"),
    operand_error(["-s", "1", "-r", "1", ""], ""),
    # The message is cut to the buffer: an operand that leaves room for the
    # newline, one that pushes the newline out, and a far longer one.
    operand_error(["-s", "1", "-r", "1", LONG_OPERAND[:OPERAND_ROOM - 1]], LONG_OPERAND[:OPERAND_ROOM - 1]),
    operand_error(["-s", "1", "-r", "1", LONG_OPERAND[:OPERAND_ROOM]], LONG_OPERAND[:OPERAND_ROOM]),
    operand_error(["-s", "1", "-r", "1", LONG_OPERAND], LONG_OPERAND),

    # Faults the option parser finds end the run at once, before operands and
    # numbers are looked at.
    option_error(["-x"], "invalid option -- 'x'"),
    option_error(["-s", "1", "-r", "1", "-x"], "invalid option -- 'x'"),
    option_error(["extra", "-q", "-s", "1"], "invalid option -- 'q'"),
    option_error(["--size=1"], "unrecognized option '--size=1'"),
    option_error(["-s", "1", "-r", "1", "--runs"], "unrecognized option '--runs'"),
    option_error(["-s"], "option requires an argument -- 's'"),
    option_error(["-s", "1", "-r"], "option requires an argument -- 'r'"),
    option_error(["-s", HUGE, "-r"], "option requires an argument -- 'r'"),
]


# The program's refusal to run on a processor without the instruction-set
# extensions its kernels were built for.
PROCESSOR_REFUSAL = re.compile(r"\./roofline: This processor lacks .+, which this build needs \n")

# Exit status that tells CTest the test was skipped.
SKIPPED = 77


def processor_refusal(program: str) -> Optional[str]:
    """The refusal, when this processor cannot run the program's kernels."""
    outcome = run_program(program, ["-s", "1", "-r", "1"])
    if outcome.status == 1 and not outcome.stdout and PROCESSOR_REFUSAL.fullmatch(outcome.stderr):
        return outcome.stderr.strip()
    return None


def describe(args: List[str]) -> str:
    return " ".join(repr(arg) if not arg or any(c.isspace() or c in "'\"\\" for c in arg) else arg
                    for arg in args) or "(no arguments)"


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("program", help="the roofline program to run")
    options = parser.parse_args()
    # A bare file name would be looked up on PATH instead of here.
    options.program = os.path.abspath(options.program)
    if not os.access(options.program, os.X_OK):
        parser.error(f"{options.program} is not an executable program")

    refusal = processor_refusal(options.program)
    if refusal:
        print(f"skipped, this processor cannot run {options.program}: {refusal}")
        return SKIPPED

    passed = failed = 0
    for case in CASES:
        problems = run_case(options.program, case)
        if problems:
            failed += 1
            where = f" > {case.stdout_path}" if case.stdout_path else ""
            print(f"FAIL {ARGV0} {describe(case.args)}{where}")
            for problem in problems:
                print("    " + problem.replace("\n", "\n    "))
        else:
            passed += 1
    print(f"{passed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
