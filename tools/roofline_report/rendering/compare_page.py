"""compare's index.html: the two reports' rooflines of each thread group
both have, overlaid (A solid, B dashed), the table of every ceiling side
by side with the ratio B/A and the noise mark, what one report alone has,
and the two machines' descriptions."""

from typing import List, Sequence

from . import placed_chart
from ..analysis.compare import NOISE_FALLBACK
from .compare_text import only_lines, table_rows
from .page import STYLE
from ..formats.saved_report import SavedReport
from .svg import Canvas, esc
from ..units import threads_text

COMPARE_STYLE = """
td.beyond { color: #c00000; font-weight: bold; }
td.only { color: #7a4a00; }
"""
# B's lines are dashed; A's solid.
B_STYLE = ' stroke-dasharray="7 4" stroke-opacity="0.85"'


def charts(a: SavedReport, b: SavedReport, result: dict) -> List[Canvas]:
    pictures = []
    for threads in result["common_groups"]:
        figures_a = next(g for g in a.groups if g.threads == threads)
        figures_b = next(g for g in b.groups if g.threads == threads)
        canvas = placed_chart.new_canvas()
        box = placed_chart.frame(canvas, f"Two rooflines, {threads_text(threads)}: A solid, B dashed")
        scales = placed_chart.scales_for(box, [figures_a, figures_b])
        placed_chart.axes(canvas, box, scales)
        placed_chart.roofs(canvas, box, scales, figures_a, tag="A ", cls="roof-a")
        placed_chart.roofs(canvas, box, scales, figures_b, style=B_STYLE, tag="B ", cls="roof-b")
        pictures.append(canvas)
    return pictures


def _table_html(result: dict) -> str:
    table = table_rows(result)
    head = "".join(f"<th>{esc(h)}</th>" for h in table[0])
    body = []
    for row, cells in zip(result["rows"], table[1:]):
        mark = "only" if row["ratio"] is None else "" if row["within_noise"] else "beyond"
        tds = "".join(f'<td class="num">{esc(c)}</td>' if 2 <= i <= 4 else
                      f'<td class="{mark}">{esc(c)}</td>' if i == 5 and mark else f"<td>{esc(c)}</td>"
                      for i, c in enumerate(cells))
        body.append(f"<tr>{tds}</tr>")
    return f'<table class="compared"><thead><tr>{head}</tr></thead><tbody>' + "".join(body) + "</tbody></table>"


def page(a: SavedReport, b: SavedReport, result: dict, svgs: Sequence[str]) -> str:
    title = "Two rooflines compared"
    out = ["<!DOCTYPE html>", '<html lang="en">', "<head>", '<meta charset="utf-8">', f"<title>{esc(title)}</title>",
           "<style>" + STYLE + COMPARE_STYLE + "</style>", "</head>", "<body>", "<header>", f"<h1>{esc(title)}</h1>",
           '<dl class="facts">']
    for side, report in (("A", a), ("B", b)):
        out.append(f"<dt>{side}</dt><dd>{esc(report.description())}; measured {esc(report.date())}; "
                   f"{esc(str(report.folder))}</dd>")
    out += ["</dl>", "</header>", "<main>"]
    only = only_lines(result)
    if only:
        out.append('<div class="warning"><strong>In one report only:</strong><ul>' +
                   "".join(f"<li>{esc(line)}</li>" for line in only) + "</ul></div>")
    out.append("<h2>Rooflines</h2>")
    out += list(svgs) or ['<p class="note">The reports have no thread group in common.</p>']
    out += ["<h2>Ceilings side by side</h2>", _table_html(result),
            f'<p class="note">B/A is B\'s ceiling over A\'s. "within noise": the difference is no more than the '
            f"larger of the two ceilings' relative spread (over the report's rounds where its ceilings.json "
            f"gives one, else twice the CV of the samples of the run that set it, else "
            f"{100 * NOISE_FALLBACK:g} %); a ridge's spread is the sum of its two ceilings'.</p>",
            "<h2>Raw data</h2>", '<p><a href="compare.json">compare.json</a> (the same rows).</p>',
            "</main>", "</body>", "</html>"]
    return "\n".join(out) + "\n"
