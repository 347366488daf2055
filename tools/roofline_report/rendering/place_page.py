"""place's index.html: the user's points numbered on the roofline of each
thread group they belong to, the table of their placements beside the
chart, and the report they were placed against."""

from typing import List, Sequence, Tuple

from . import placed_chart
from .page import STYLE
from ..analysis.place import ABOVE_NOTE
from .place_text import NUMERIC, binding_text, table_rows, unnumbered_note
from ..formats.saved_report import SavedReport
from .svg import esc
from ..units import threads_text

PLACE_STYLE = """
.beside { display: flex; flex-wrap: wrap; gap: 8px 18px; align-items: flex-start; }
.beside svg { flex: 0 0 auto; }
.beside table { flex: 1 1 320px; }
tr.above td { color: #c00000; }
"""


def point_title(row: dict) -> str:
    """A point's row as its hover title shows it."""
    lines = [f"#{row['number']} {row['name']}",
             f"{row['intensity']:.4g} FLOP/B ({row['level']} bytes), {row['gflops']:.4g} GFLOP/s, "
             f"{threads_text(row['threads'])}",
             f"bound {row['bound_gflops']:.4g} GFLOP/s by {binding_text(row)}",
             f"fraction {row['fraction']:.3f}, headroom {row['headroom']:.2f}x"]
    if row["above_roof"]:
        lines.append(ABOVE_NOTE)
    return "\n".join(lines)


def chart(report: SavedReport, threads: int, rows: Sequence[dict]) -> Tuple[placed_chart.Canvas, List[int]]:
    """The group's chart, and the numbers of the points it had no room to
    number."""
    figures = next(g for g in report.groups if g.threads == threads)
    canvas = placed_chart.new_canvas()
    box = placed_chart.frame(canvas, f"Your points, {threads_text(threads)}: {report.machine_text()}")
    scales = placed_chart.scales_for(box, [figures], rows)
    placed_chart.axes(canvas, box, scales)
    placed_chart.roofs(canvas, box, scales, figures)
    unnumbered = placed_chart.points(canvas, box, scales, rows, [point_title(r) for r in rows])
    return canvas, unnumbered


def by_group(rows: Sequence[dict]) -> List[tuple]:
    groups = sorted({r["group_threads"] for r in rows})
    return [(t, [r for r in rows if r["group_threads"] == t]) for t in groups]


def page(rows: Sequence[dict], report: SavedReport, points_file: str, charts: Sequence[str],
         unnumbered: Sequence[int] = ()) -> str:
    title = f"Your code on the roofline: {report.machine_text()}"
    facts = [("Points", points_file), ("Report", str(report.folder)), ("Processor", report.machine_text()),
             ("Measured", report.date())]
    out = ["<!DOCTYPE html>", '<html lang="en">', "<head>", '<meta charset="utf-8">', f"<title>{esc(title)}</title>",
           "<style>" + STYLE + PLACE_STYLE + "</style>", "</head>", "<body>", "<header>", f"<h1>{esc(title)}</h1>",
           '<dl class="facts">'] + [f"<dt>{esc(k)}</dt><dd>{esc(v)}</dd>" for k, v in facts] + ["</dl>"]
    above = [r for r in rows if r["above_roof"]]
    if above:
        out.append('<div class="warning"><strong>Above the measured roof:</strong><ul>' +
                   "".join(f"<li>#{r['number']} {esc(r['name'])}: {esc(ABOVE_NOTE)}</li>" for r in above) +
                   "</ul></div>")
    if unnumbered:
        out.append(f'<p class="warning unnumbered">{esc(unnumbered_note(unnumbered))}</p>')
    out += ["</header>", "<main>",
            '<p class="note">Each point is numbered on the chart; the table beside it gives its row. A point runs '
            "no faster than the lowest ceiling above its intensity: the level its bytes were counted against, "
            "or the roof (the highest compute ceiling of the report). fraction = GFLOP/s / bound, headroom = "
            "bound / GFLOP/s.</p>"]
    for (threads, mine), svg in zip(by_group(rows), charts):
        out += [f"<h2>{esc(threads_text(threads))}</h2>", f'<div class="beside">{svg}{points_table(mine)}</div>']
    out += ["<h2>Raw data</h2>", '<p><a href="placed.json">placed.json</a> (every point\'s placement).</p>',
            "</main>", "</body>", "</html>"]
    return "\n".join(out) + "\n"


def points_table(rows: Sequence[dict]) -> str:
    """The placements as a table, each row with its point's details as a
    hover title, as the marker has."""
    table = table_rows(rows)
    head = "".join(f"<th>{esc(h)}</th>" for h in table[0])
    body = []
    for row, cells in zip(rows, table[1:]):
        tds = "".join(f'<td class="num">{esc(c)}</td>' if i in NUMERIC else f"<td>{esc(c)}</td>"
                      for i, c in enumerate(cells))
        above = ' class="above"' if row["above_roof"] else ""
        body.append(f'<tr title="{esc(point_title(row))}"{above}>{tds}</tr>')
    return f'<table class="placed"><thead><tr>{head}</tr></thead><tbody>' + "".join(body) + "</tbody></table>"
