"""Two reports compared, as text: the table of compare's page and of the
terminal, what only one report has, and what compare prints when it is done."""

from typing import List, Optional, Sequence

from ..formats.saved_report import SavedReport
from .text_table import text_table
from ..units import threads_text


def only_lines(result: dict) -> List[str]:
    """What one report has and the other lacks, one line each."""
    lines = []
    for side in ("a", "b"):
        groups = result[f"groups_only_in_{side}"]
        builds = result[f"builds_only_in_{side}"]
        if groups:
            lines.append(f"only in {side.upper()}: the group{'s' if len(groups) > 1 else ''} of "
                         f"{', '.join(threads_text(t) for t in groups)}")
        if builds:
            lines.append(f"only in {side.upper()}: the build{'s' if len(builds) > 1 else ''} {', '.join(builds)}")
    return lines


def _value(value: Optional[float]) -> str:
    return "-" if value is None else f"{value:.4g}"


def table_rows(result: dict) -> List[List[str]]:
    table = [["ceiling", "unit", "A", "B", "B/A", "noise"]]
    for row in result["rows"]:
        if row["ratio"] is None:
            mark = f"only in {row['only_in']}"
        else:
            mark = "within noise" if row["within_noise"] else f"beyond ±{100 * row['noise']:.1f} %"
        table.append([row["ceiling"], row["unit"], _value(row["a"]), _value(row["b"]),
                      "-" if row["ratio"] is None else f"{row['ratio']:.3f}", mark])
    return table


def terminal_text(a: SavedReport, b: SavedReport, result: dict, out, files: Sequence[str]) -> str:
    lines = [f"A: {a.folder}: {a.description()}; measured {a.date()}",
             f"B: {b.folder}: {b.description()}; measured {b.date()}"]
    lines += text_table(table_rows(result), right=(2, 3, 4))
    lines += [f"  {line}" for line in only_lines(result)]
    lines.append(f"written to {out}/: {', '.join(files)}; open {out}/index.html")
    return "\n".join(lines) + "\n"
