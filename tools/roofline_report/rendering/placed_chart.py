"""The roofline of a saved report's thread group with other points on it:
the user's placed points (place), or a second report's ceilings (compare).
The frame (axes, grid, titles) is drawn by frame(); roofs() draws one
report's ceilings in one style; points() places numbered points, each
number set where it overlaps no other label (beside its point, else
farther off or in the right margin with a leader line to it), the full
row on hover."""

import math
from typing import Iterable, List, Sequence, Tuple

from .palette import LEVEL_COLOURS, NOISY_COLOUR
from ..formats.saved_report import Figures
from .svg import Box, Canvas, LogScale, decade_range, decade_ticks, esc, number_text, text_box

WIDTH, HEIGHT = 720, 500
LEFT, RIGHT, TOP, BOTTOM = 64, 150, 34, 56
RADIUS = 4.5
POINT_COLOUR = "#0072b2"


class Scales:
    def __init__(self, frame: Box, intensities: Iterable[float], rates: Iterable[float]):
        intensities, rates = list(intensities), list(rates)
        x_low, x_high = decade_range(min(intensities) / 2, max(intensities) * 2)
        y_low, y_high = decade_range(min(rates) / 1.5, max(rates) * 1.6)
        self.x = LogScale(x_low, x_high, frame.x0, frame.x1)
        self.y = LogScale(y_low, y_high, frame.y1, frame.y0)


def extent(groups: Sequence[Figures]) -> Tuple[List[float], List[float]]:
    """The intensities and rates a chart of these groups' ceilings must
    hold: every ridge, and the lowest diagonal at a tenth of its ridge."""
    intensities, rates = [], []
    for figures in groups:
        if figures.roof is None:
            continue
        for bandwidth in figures.bandwidth.values():
            ridge = figures.roof.gflops / bandwidth.gbytes_per_s
            intensities += [ridge, ridge / 10, ridge * 4]
            rates += [figures.roof.gflops, figures.roof.gflops / 10]
        rates += [c.gflops for c in figures.compute.values()]
    return intensities or [1 / 16, 1], rates or [1.0, 10.0]


def frame(canvas: Canvas, title: str) -> Box:
    """The title and the plot frame; returns the frame."""
    box = Box(LEFT, TOP, canvas.width - RIGHT, canvas.height - BOTTOM)
    canvas.label([(8, 20)], title, size=13, weight="bold")
    canvas.add(f'<rect x="{box.x0}" y="{box.y0}" width="{box.x1 - box.x0}" height="{box.y1 - box.y0}" '
               f'fill="none" stroke="#888" class="frame"/>')
    return box


def axes(canvas: Canvas, box: Box, scales: Scales):
    for value in decade_ticks(scales.x.low, scales.x.high):
        px = scales.x(value)
        canvas.add(f'<line x1="{px:.1f}" y1="{box.y0}" x2="{px:.1f}" y2="{box.y1}" stroke="#e4e4e4"/>')
        canvas.label([(px, box.y1 + 17)], number_text(value), size=10, anchor="middle", fill="#444")
    for value in decade_ticks(scales.y.low, scales.y.high):
        py = scales.y(value)
        canvas.add(f'<line x1="{box.x0}" y1="{py:.1f}" x2="{box.x1}" y2="{py:.1f}" stroke="#e4e4e4"/>')
        canvas.label([(box.x0 - 5, py + 4)], number_text(value), size=10, anchor="end", fill="#444")
    canvas.label([((box.x0 + box.x1) / 2, box.y1 + 36)], "arithmetic intensity (FLOP/B, log scale)", size=11,
                 anchor="middle")
    middle = (box.y0 + box.y1) / 2
    canvas.add(f'<text x="14" y="{middle:.0f}" font-size="11" text-anchor="middle" '
               f'transform="rotate(-90 14 {middle:.0f})" class="axis-title">GFLOP/s (log scale)</text>')
    canvas.reserve(Box(0, box.y0, 20, box.y1))


def roofs(canvas: Canvas, box: Box, scales: Scales, figures: Figures, style: str = "", tag: str = "",
          cls: str = "roof-a"):
    """Each level's diagonal up to the roof, and the roof, labelled at the
    right; `style` adds attributes to every line (a dash), `tag` a prefix
    to every label (which report it is)."""
    x, y = scales.x, scales.y
    top = figures.roof.gflops if figures.roof else None
    for name, bandwidth in figures.bandwidth.items():
        rate = bandwidth.gbytes_per_s
        start = max(x.low, y.low / rate)
        end = min(x.high, y.high / rate, top / rate if top else x.high)
        if end <= start:
            continue
        tip = f"{tag}{name} bandwidth: {rate:.1f} GB/s (set by {bandwidth.build})"
        canvas.add(f'<line x1="{x(start):.1f}" y1="{y(rate * start):.1f}" x2="{x(end):.1f}" y2="{y(rate * end):.1f}" '
                   f'stroke="{LEVEL_COLOURS.get(name, "#000")}" stroke-width="2"{style} class="ceiling {cls}">'
                   f"<title>{esc(tip)}</title></line>")
        candidates = [(x(start * 2 ** (k / 4)) + 4, y(rate * start * 2 ** (k / 4)) - 5) for k in range(40)
                      if start * 2 ** (k / 4) < end]
        canvas.label(candidates, f"{tag}{name} {rate:.1f} GB/s", size=10, fill=LEVEL_COLOURS.get(name, "#000"),
                     title=tip, within=box, cls="ceiling-label")
    if top and y.contains(top):
        widest = max((b.gbytes_per_s for b in figures.bandwidth.values()), default=None)
        start = max(x.low, top / widest) if widest else x.low
        tip = f"{tag}roof: {figures.roof.build} {top:.1f} GFLOP/s"
        canvas.add(f'<line x1="{x(start):.1f}" y1="{y(top):.1f}" x2="{box.x1}" y2="{y(top):.1f}" stroke="#333" '
                   f'stroke-width="3"{style} class="ceiling roof {cls}"><title>{esc(tip)}</title></line>')
        canvas.label([(box.x1 + 6, y(top) + 4 + 13 * d) for d in (0, -1, 1, -2, 2, -3, 3)],
                     f"{tag}{figures.roof.build} {top:.1f}", size=10, fill="#333", title=tip, cls="ceiling-label")


def points(canvas: Canvas, box: Box, scales: Scales, rows: Sequence[dict], titles: Sequence[str]):
    """Each row at its intensity and rate, its number beside it; the row's
    details as the marker's hover title. Returns the numbers of the rows
    for which no free spot was left, which the table alone then shows."""
    x, y = scales.x, scales.y
    for row, title in zip(rows, titles):
        px, py = x(row["intensity"]), y(row["gflops"])
        colour = NOISY_COLOUR if row.get("above_roof") else POINT_COLOUR
        canvas.add(f'<circle cx="{px:.1f}" cy="{py:.1f}" r="{RADIUS}" fill="{colour}" stroke="#ffffff" '
                   f'stroke-width="1" class="point{" above" if row.get("above_roof") else ""}" '
                   f'data-number="{row["number"]}"><title>{esc(title)}</title></circle>')
        # The number's box must not cover the marker itself.
        canvas.reserve(Box(px - RADIUS, py - RADIUS, px + RADIUS, py + RADIUS))
    missing = []
    for row, title in zip(rows, titles):
        px, py = x(row["intensity"]), y(row["gflops"])
        around = [(px + RADIUS + 2 + 4 * r * math.cos(a), py + 4 + 4 * r * math.sin(a))
                  for r in range(0, 6) for a in (0, math.pi / 2, -math.pi / 2, math.pi, math.pi / 4, -math.pi / 4)]
        around += [(px - RADIUS - 2 - 4 * r - 8, py + 4) for r in range(4)]
        if not canvas.label(around, str(row["number"]), size=10, fill="#111", title=title, within=box,
                            cls="point-number"):
            missing.append((row, title))
    unnumbered = []
    for row, title in missing:
        if not _led_label(canvas, box, x(row["intensity"]), y(row["gflops"]), str(row["number"]), title):
            unnumbered.append(row["number"])
    return unnumbered


# Where a crowd leaves no room beside a point: farther off within the frame
# (rings of 16 directions, nearest first), else the right margin's column,
# nearest the point's height first; either way a thin line leads to it.
LEADER_RINGS = range(14, 130, 8)
MARGIN_STEP = 12


def _led_label(canvas: Canvas, box: Box, px: float, py: float, text: str, title: str) -> bool:
    farther = [(px + r * math.cos(k * math.pi / 8), py + 4 + r * math.sin(k * math.pi / 8))
               for r in LEADER_RINGS for k in range(16)]
    heights = [box.y0 + 10 + MARGIN_STEP * k for k in range(int((box.y1 - box.y0) / MARGIN_STEP))]
    column = [(box.x1 + 6, h) for h in sorted(heights, key=lambda h: abs(h - py))]
    for candidates, within in ((farther, box), (column, None)):
        at = canvas.label(candidates, text, size=10, fill="#111", title=title, within=within, cls="point-number led")
        if at:
            label = text_box(at[0], at[1], text, 10)
            ex, ey = min(max(px, label.x0), label.x1), min(max(py, label.y0), label.y1)
            distance = math.hypot(ex - px, ey - py) or 1.0
            sx, sy = px + RADIUS * (ex - px) / distance, py + RADIUS * (ey - py) / distance
            # Under the number, which was added last.
            canvas.parts.insert(len(canvas.parts) - 1,
                                f'<line x1="{sx:.1f}" y1="{sy:.1f}" x2="{ex:.1f}" y2="{ey:.1f}" stroke="#999" '
                                f'stroke-width="0.8" class="leader"/>')
            return True
    return False


def scales_for(box: Box, groups: Sequence[Figures], rows: Sequence[dict] = ()) -> Scales:
    intensities, rates = extent(groups)
    return Scales(box, intensities + [r["intensity"] for r in rows], rates + [r["gflops"] for r in rows])


def new_canvas() -> Canvas:
    return Canvas(WIDTH, HEIGHT)
