"""Placed points as text: the table of place's page and of the terminal,
and what place prints when it is done."""

from typing import List, Sequence

from ..analysis.place import ABOVE_NOTE
from ..formats.saved_report import SavedReport
from .text_table import text_table


def binding_text(row: dict) -> str:
    if row["binding"] == "compute":
        return f"compute ({row['ceiling_build']})"
    return f"{row['binding']} bandwidth ({row['ceiling_build']})"


# The table's numeric columns, set to the right.
NUMERIC = (0, 2, 3, 4, 5, 7, 8)


def table_rows(rows: Sequence[dict]) -> List[List[str]]:
    """The table of the page and the terminal: a header and a row a point."""
    table = [["#", "name", "threads", "FLOP/B", "GFLOP/s", "bound GFLOP/s", "binding", "fraction", "headroom"]]
    for row in rows:
        table.append([str(row["number"]), row["name"], str(row["threads"]), f"{row['intensity']:.4g}",
                      f"{row['gflops']:.4g}", f"{row['bound_gflops']:.4g}", binding_text(row),
                      f"{row['fraction']:.3f}" + (" !" if row["above_roof"] else ""), f"{row['headroom']:.2f}x"])
    return table


def unnumbered_note(numbers: Sequence[int]) -> str:
    """The note naming the points a crowded chart had no room to number."""
    return (f"not numbered on the chart, too crowded there (the table gives their rows): "
            f"{', '.join(f'#{n}' for n in numbers)}")


def terminal_text(rows: Sequence[dict], report: SavedReport, out, files: Sequence[str],
                  unnumbered: Sequence[int] = ()) -> str:
    lines = [f"placed {len(rows)} point{'s' if len(rows) != 1 else ''} on the roofline of {report.folder}: "
             f"{report.machine_text()}, measured {report.date()}"]
    lines += text_table(table_rows(rows), right=NUMERIC)
    for row in rows:
        if row["above_roof"]:
            lines.append(f"  #{row['number']} {row['name']}: {ABOVE_NOTE}")
    if unnumbered:
        lines.append(f"  {unnumbered_note(unnumbered)}")
    lines.append(f"written to {out}/: {', '.join(files)}; open {out}/index.html")
    return "\n".join(lines) + "\n"
