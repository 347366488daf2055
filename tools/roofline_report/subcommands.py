"""The command lines of place and compare, which read saved report folders
and run no program:

    roofline-report place POINTS --from REPORT_DIR [--out DIR]
    roofline-report compare A B [--out DIR]

Each checks everything it reads before anything is written (a bad points
file or report folder: one line, exit status 2, --out untouched), then
writes its folder through out_folder's OutFolder, the report's own safe
swap, and returns its table for the command line to print."""

import argparse
import json
from pathlib import Path
from typing import Callable, Dict, Sequence

from .analysis import compare as comparing
from .rendering import compare_page, place_page
from .errors import UsageError
from .output.out_folder import Marker, OutFolder
from .rendering.compare_text import terminal_text as compare_text
from .analysis.place import place_all, placed_document
from .rendering.place_text import terminal_text as place_text
from .formats.points import read_points
from .report import checked_out
from .running.runner import PROG, Progress
from .formats.saved_report import read_report
from .rendering.svg import stack

PLACE_FILES = frozenset({"index.html", "placed.json", "placed.svg"})
COMPARE_FILES = frozenset({"index.html", "compare.json", "compare.svg"})


def _object_with(key: str) -> Callable[[object], bool]:
    return lambda value: isinstance(value, dict) and isinstance(value.get(key), list)


PLACED_MARKER = Marker("placed.json", "a JSON object of placed points", _object_with("points"),
                       "roofline-report place")
COMPARED_MARKER = Marker("compare.json", "a JSON object of compared ceilings", _object_with("rows"),
                         "roofline-report compare")

# The room a folder of either takes, for the free-space check: the page's
# fixed part, and a part per point or row.
FIXED_BYTES, BYTES_PER_ROW = 64 * 1024, 4 * 1024

EXIT_TEXT = ("Exit status: 0 done; 1 writing the folder failed (or another run holds --out); 2 a bad command "
             "line, points file or report folder (one line naming the file and the row; nothing is written and "
             "--out keeps what it held).")


class Parser(argparse.ArgumentParser):
    def error(self, message):
        raise UsageError(message)


def parse(argv: Sequence[str]) -> argparse.Namespace:
    """argv starting with the subcommand's name; the options, with
    `command` the function that carries them out."""
    name = argv[0]
    parser = Parser(prog=f"{PROG} {name}", description=DESCRIPTIONS[name], epilog=EXIT_TEXT)
    if name == "place":
        parser.add_argument("points", type=Path, metavar="POINTS", help="the points file, .csv or .json")
        parser.add_argument("--from", dest="report", type=Path, required=True, metavar="REPORT_DIR",
                            help="a report folder that roofline-report --out wrote")
    else:
        parser.add_argument("a", type=Path, metavar="A", help="the first report folder")
        parser.add_argument("b", type=Path, metavar="B", help="the second report folder")
    files, marker, command = {"place": (PLACE_FILES, PLACED_MARKER, run_place),
                              "compare": (COMPARE_FILES, COMPARED_MARKER, run_compare)}[name]
    parser.add_argument("--out", type=Path, default=Path(f"roofline-{name}"),
                        help=f"folder to write (default: roofline-{name})")
    options = parser.parse_args(argv[1:])
    options.command = command
    options.out = checked_out(options.out, files, marker)
    return options


DESCRIPTIONS = {
    "place": "Places the kernels of your own code, read from a points file, on the roofline of a report written "
             "earlier (no program is run): for each, what the measured ceilings allow at its intensity, which "
             "ceiling binds, and how far below it the kernel runs. Writes index.html, placed.json and placed.svg "
             "to --out and prints the table. The points file (CSV with a header row, or a JSON list of objects) "
             "has the keys name, flops, bytes, seconds or gflops, and optionally threads (default 1; more uses "
             "the report's all-core group, of --threads all), level (L1, L2, L3 or DRAM, default DRAM: the "
             "level the bytes were counted against) and count (default 1: flops, bytes and seconds are sums "
             "over that many executions, as include/roofline/region.h writes them; rows of one name, threads "
             "and level that each give count are summed); see docs/points.md.",
    "compare": "Sets two report folders side by side (two machines, or one before and after a change): both "
               "rooflines in one chart, every ceiling of both with the ratio B/A, a mark where the difference is "
               "within either report's noise, and whatever one report has and the other lacks. Writes "
               "index.html, compare.json and compare.svg to --out and prints the table.",
}


COMMANDS = ("place", "compare")


def _write(out: Path, files: frozenset, marker: Marker, rows: int, contents: Dict[str, str], progress: Progress):
    """Writes the files of `contents` into --out through the report's swap."""
    folder = OutFolder(out, files, progress.note, marker)
    try:
        folder.open(FIXED_BYTES + BYTES_PER_ROW * rows)

        def write(directory: Path):
            for name, text in contents.items():
                (directory / name).write_text(text)
            return ()
        folder.build(write)
        folder.commit()
    finally:
        folder.close()


def run_place(options: argparse.Namespace, progress: Progress) -> str:
    """Places the points and writes --out; returns the table to print."""
    report = read_report(options.report, "--from")
    shown = str(options.points)
    rows = place_all(read_points(options.points), report, shown)
    drawn = [place_page.chart(report, threads, mine) for threads, mine in place_page.by_group(rows)]
    charts, unnumbered = [c for c, _ in drawn], sorted(n for _, numbers in drawn for n in numbers)
    markups = [c.markup(False, "Your points") for c in charts]
    contents = {"placed.json": json.dumps(placed_document(rows, report, shown), indent=1, ensure_ascii=False) + "\n",
                "placed.svg": stack(charts, f"Your points: {report.machine_text()}"),
                "index.html": place_page.page(rows, report, shown, markups, unnumbered)}
    _write(options.out, PLACE_FILES, PLACED_MARKER, len(rows), contents, progress)
    return place_text(rows, report, options.out, list(contents), unnumbered)


def run_compare(options: argparse.Namespace, progress: Progress) -> str:
    """Compares the two reports and writes --out; returns the table to print."""
    a, b = read_report(options.a, "A"), read_report(options.b, "B")
    result = comparing.compare(a, b)
    charts = compare_page.charts(a, b, result)
    contents = {"compare.json": json.dumps(comparing.document(a, b, result), indent=1, ensure_ascii=False) + "\n",
                "index.html": compare_page.page(a, b, result, [c.markup(False, "Two rooflines") for c in charts])}
    if charts:
        contents["compare.svg"] = stack(charts, f"Two rooflines: A {a.machine_text()}, B {b.machine_text()}")
    _write(options.out, COMPARE_FILES, COMPARED_MARKER, len(result["rows"]), contents, progress)
    return compare_text(a, b, result, options.out, list(contents))
