#!/usr/bin/env python3
"""Randomised sweep of roofline's command line.

Draws argument vectors from a seeded generator (option letters valid and
invalid, numbers at the edges of every range, signs, blanks, junk suffixes,
operands, repeated options, '--', empty strings), runs the program on each,
and checks every run twice:

- the rules that hold for any command line: the program exits with status 0
  or 1 and never by a signal; a failed run prints nothing on standard output
  except the two announcements of a refused allocation; a successful run
  prints nothing on standard error;
- the exact result that a model of the command line predicts: the option
  parser's reading of the vector (operands moved behind the options, option
  texts attached or in the next argument), the base-10 conversion with its
  clamping, and the driver's tests in their order.

    cli_fuzz.py PROGRAM [--seed N] [--count N] [--jobs N]

A failure prints the seed and the argument vector, quoted for the shell.
"""

import argparse
import os
import random
import shlex
import sys
from concurrent.futures import ThreadPoolExecutor
from typing import List, Optional, Tuple

sys.dont_write_bytecode = True  # the test leaves nothing behind in the source tree
import cli_cases as cli  # noqa: E402  (after the bytecode switch on purpose)

# Sizes the sweep lets a program really allocate: three arrays of at most
# 10000 binary64 values, a quarter of a megabyte.
LARGEST_RUN_SIZE = 10000
# Sizes from here up ask for more than any machine holds (three arrays of
# 2^48 binary64 values are 6.75 PiB), so the program must refuse them before
# allocating. Sizes in between are never handed to the program: whether they
# fit depends on the machine, and the ones that fit would really be allocated.
SMALLEST_REFUSED_SIZE = 2**48

LLONG_MIN = -2**63

# ---------------------------------------------------------------------------
# The model: what the program must do with an argument vector.


def convert(text: str) -> Tuple[int, bool]:
    """Base-10 conversion as the C library does it: leading blanks, an optional
    sign, the digits up to the first other character; no digits give 0.
    Returns the value, clamped to 64 bits, and whether it was clamped."""
    i = 0
    while i < len(text) and text[i] in " \t\n\v\f\r":
        i += 1
    negative = False
    if i < len(text) and text[i] in "+-":
        negative = text[i] == "-"
        i += 1
    start = i
    while i < len(text) and "0" <= text[i] <= "9":
        i += 1
    if i == start:
        return 0, False
    value = int(text[start:i])
    if negative:
        value = -value
    if value > cli.LLONG_MAX:
        return cli.LLONG_MAX, True
    if value < LLONG_MIN:
        return LLONG_MIN, True
    return value, False


def read_options(args: List[str]):
    """The option parser's reading of the vector for the short options "s:r:",
    for vectors whose long options are all unknown ones.
    Returns its diagnostic (None when there is none), the last size text and
    runs text (None when absent) and the operands in the order the parser
    leaves them: those met among the options first, then those after '--'."""
    size_text = runs_text = None
    operands = []
    i = 0
    while i < len(args):
        arg = args[i]
        if arg == "--":
            operands += args[i + 1:]
            break
        if len(arg) < 2 or arg[0] != "-":
            operands.append(arg)
            i += 1
            continue
        if arg.startswith("--"):
            return f"unrecognized option '{arg}'", None, None, []
        for j in range(1, len(arg)):
            letter = arg[j]
            if letter not in "sr":
                return f"invalid option -- '{letter}'", None, None, []
            # The option's text is the rest of this argument, or else the
            # whole next argument, whatever it holds.
            if j + 1 < len(arg):
                text = arg[j + 1:]
            elif i + 1 < len(args):
                i += 1
                text = args[i]
            else:
                return f"option requires an argument -- '{letter}'", None, None, []
            if letter == "s":
                size_text = text
            else:
                runs_text = text
            break
        i += 1
    return None, size_text, runs_text, operands


def expected_case(args: List[str]) -> Optional[cli.Case]:
    """The whole expected result of a run, or None for a vector whose size
    the sweep must not hand to the program."""
    diagnostic, size_text, runs_text, operands = read_options(args)
    if diagnostic is not None:
        return cli.option_error(args, diagnostic)
    if operands:
        return cli.operand_error(args, operands[0])
    if size_text is None or runs_text is None:
        return cli.usage_error(args)
    errno_lines = []
    size, clamped = convert(size_text)
    if clamped:
        errno_lines = [cli.ERANGE]
    if size <= 0:
        return cli.usage_error(args, *errno_lines)
    runs, clamped = convert(runs_text)
    if clamped:
        errno_lines = [cli.ERANGE]
    if runs <= 0:
        return cli.usage_error(args, *errno_lines)
    if runs > cli.LARGEST_RUNS:
        return cli.runs_too_large(args, *errno_lines)
    if size <= LARGEST_RUN_SIZE:
        return cli.Case(args, 0, cli.complete_run(size, runs), [])
    if size >= SMALLEST_REFUSED_SIZE:
        return cli.refused(args, size, runs)
    return None


# ---------------------------------------------------------------------------
# The generator.

# Counts a run may really use, and the edges of every range the driver tests.
# A leading zero is no octal prefix in base 10.
SMALL_CORES = ["1", "2", "3", "7", "10", "64", "100", "1000", "9999", "10000", "010", "08", "0019"]
EDGE_CORES = [
    "0", "000", "0" * 25 + "5", "0x10", "0X1F", "10001",
    "2147483646", "2147483647", "2147483648", "4294967295", "4294967296", "4294967297",
    str(2**48), str(2**53 + 1), str(2**61 - 1), str(2**61), str(2**61 + 1), str(2**62),
    str(2**63 - 2), str(2**63 - 1), str(2**63), str(2**63 + 1), str(2**64), str(2**64 + 1),
    "99999999999999999999", "1" + "0" * 40,
]
BLANKS = [" ", "  ", "\t", "\n", "\v\f\r "]
SIGNS = ["+", "-", "-", "+-", "-+"]
SUFFIXES = ["abc", "x", " 5", ".5", "e3", "0x", "k", "\t1", "-", "+1"]
JUNK = ["", "abc", " ", "+", "-", "x1", "0x10", "\t", "nan", "inf", ".", "1e9"]
BAD_LETTERS = "xqhvSR?:W-0a "
# Long options the program does not know, abbreviations of those it knows
# among them: only whole option names count.
UNKNOWN_LONG = ["--size=1", "--size", "--runs", "--runs=3", "--bogus", "--s", "--st", "--h", "--a", "--f=csv",
                "--thread=2", "--min=1"]
OPERANDS = ["extra", "foo", "", "1", "-", "x y", "s", "r", "s1", "a" * 60]


def number(rng: random.Random) -> str:
    roll = rng.random()
    if roll < 0.1:
        return rng.choice(JUNK)
    if roll < 0.45:
        text = rng.choice(SMALL_CORES)
    elif roll < 0.52:
        text = str(rng.randint(1, 10**rng.randint(1, 30)))
    else:
        text = rng.choice(EDGE_CORES)
    if rng.random() < 0.3:
        text = rng.choice(SIGNS) + text
    if rng.random() < 0.2:
        text = rng.choice(BLANKS) + text
    if rng.random() < 0.2:
        text += rng.choice(SUFFIXES)
    return text


def usable_number(rng: random.Random) -> str:
    """Mostly a count that passes, written in any of the forms the conversion
    accepts; otherwise any number."""
    if rng.random() < 0.5:
        return number(rng)
    text = rng.choice(SMALL_CORES)
    if rng.random() < 0.2:
        text = rng.choice(BLANKS) + rng.choice(["", "+"]) + text
    if rng.random() < 0.2:
        text += rng.choice(SUFFIXES)
    return text


def option_token(rng: random.Random) -> List[str]:
    """One option as one or two arguments, attached or separate, valid or not."""
    roll = rng.random()
    letter = rng.choice("sr")
    if roll < 0.55:
        return [f"-{letter}", number(rng)]
    if roll < 0.75:
        return [f"-{letter}{number(rng)}"]
    if roll < 0.85:
        return [f"-{letter}"]  # its text is whatever argument follows, if any
    if roll < 0.91:
        return [f"-{rng.choice(BAD_LETTERS)}"]
    if roll < 0.93:
        return [rng.choice(UNKNOWN_LONG)]
    return [f"-{letter}{rng.choice(BAD_LETTERS)}", number(rng)]  # -sx is a size text "x"


def operand(rng: random.Random) -> str:
    if rng.random() < 0.1:
        return "".join(rng.choice("abcdefghij0123456789") for _ in range(rng.randint(100, 300)))
    return rng.choice(OPERANDS)


def vector(rng: random.Random) -> List[str]:
    if rng.random() < 0.6:
        # A usable command line, perturbed now and then.
        args = ["-s", usable_number(rng), "-r", usable_number(rng)]
        if rng.random() < 0.5:
            args = args[2:] + args[:2]
        while rng.random() < 0.25:
            position = rng.randint(0, len(args))
            extra = rng.choice([option_token(rng), [operand(rng)], ["--"]])
            args[position:position] = extra
        if rng.random() < 0.1 and args:
            del args[rng.randrange(len(args))]
        return args
    args = []
    for _ in range(rng.randint(0, 6)):
        roll = rng.random()
        if roll < 0.65:
            args += option_token(rng)
        elif roll < 0.85:
            args.append(operand(rng))
        elif roll < 0.93:
            args.append("--")
        else:
            args.append(number(rng))
    return args


def safe_vectors(rng: random.Random, count: int) -> List[Tuple[List[str], cli.Case]]:
    vectors = []
    while len(vectors) < count:
        args = vector(rng)
        case = expected_case(args)
        if case is not None:
            vectors.append((args, case))
    return vectors


# ---------------------------------------------------------------------------
# The checks.


def rule_problems(outcome: cli.Outcome) -> List[str]:
    """The rules that hold for any command line, whatever the model says."""
    if outcome.abnormal:
        return [outcome.abnormal]
    problems = []
    if outcome.status not in (0, 1):
        problems.append(f"exit status {outcome.status}, neither 0 nor 1")
    # The sanitizers end a faulty run with status 1 as well; only their report
    # tells it from an ordinary failure.
    if "Sanitizer" in outcome.stderr or "runtime error:" in outcome.stderr:
        problems.append("a sanitizer reported a fault")
    if outcome.status == 0 and outcome.stderr:
        problems.append("a successful run wrote to standard error")
    if outcome.status == 1 and outcome.stdout:
        # Only a refused allocation has printed its announcements by then.
        refusal = "".join(line + "\n" for line in cli.allocation_refused())
        if len(cli.lines_of(outcome.stdout)) != 2 or outcome.stderr != refusal:
            problems.append("a failed run wrote to standard output")
    return problems


def check(program: str, case: cli.Case) -> List[str]:
    outcome = cli.run_program(program, case.args)
    problems = rule_problems(outcome)
    if not outcome.abnormal:
        problems += cli.run_case_outcome(case, outcome)
    return problems


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("program", help="the roofline program to run")
    parser.add_argument("--seed", type=int, default=20240607, help="seed of the generator")
    parser.add_argument("--count", type=int, default=1000, help="how many argument vectors to run")
    parser.add_argument("--jobs", type=int, default=min(os.cpu_count() or 1, 16),
                        help="how many programs run at once")
    options = parser.parse_args()
    # A bare file name would be looked up on PATH instead of here.
    options.program = os.path.abspath(options.program)
    if not os.access(options.program, os.X_OK):
        parser.error(f"{options.program} is not an executable program")

    refusal = cli.processor_refusal(options.program)
    if refusal:
        print(f"skipped, this processor cannot run {options.program}: {refusal}")
        return cli.SKIPPED

    print(f"seed {options.seed}: {options.count} argument vectors against {options.program}")
    vectors = safe_vectors(random.Random(options.seed), options.count)
    with ThreadPoolExecutor(max_workers=options.jobs) as pool:
        results = list(pool.map(lambda item: check(options.program, item[1]), vectors))

    passed = failed = 0
    for (args, _), problems in zip(vectors, results):
        if problems:
            failed += 1
            print(f"FAIL (exec -a {cli.ARGV0} {shlex.quote(options.program)}"
                  f" {' '.join(shlex.quote(arg) for arg in args)})")
            print(f"    argv {[cli.ARGV0, *args]!r}")
            for problem in problems:
                print("    " + problem.replace("\n", "\n    "))
        else:
            passed += 1
    if failed:
        print(f"replay with: {sys.argv[0]} {options.program} --seed {options.seed} --count {options.count}")
    print(f"{passed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
