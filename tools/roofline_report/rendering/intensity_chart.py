"""The traced roof of one thread count: one panel per build, GFLOP/s
against FLOP per byte, one line per memory level through the intensity
sweep's points at that level's size, the model min(roof, bandwidth x
intensity) of the measured ceilings dashed beside it, the build's fitted
roof with its band, and each level's fitted ridge marked with its interval."""

import math
from typing import Optional, Sequence

from .palette import NOISY_COLOUR, build_colour, css_name
from .svg import Box, Canvas, LogScale, decade_range, decade_ticks, esc, marker, number_text, text_width
from ..analysis.rounds import spread_text
from ..analysis.intensity_trace import model_gflops, ridge_cell, ridge_text
from ..units import format_bytes, threads_text

PANEL_W, PANEL_H = 440, 320
COLUMNS = 2
MARGIN_LEFT, MARGIN_RIGHT, MARGIN_TOP, MARGIN_BOTTOM = 56, 14, 40, 42
TITLE_H, LEGEND_H = 30, 56
RADIUS = 3.2
# The levels in shades of one dark colour, never a build's, told apart
# further by their markers and by their names at the lines' left ends.
LEVEL_SHADES = {"L1": "#000000", "L2": "#4a4a4a", "L3": "#7a7a7a", "L4": "#9a9a9a", "DRAM": "#000000",
                "smallest": "#000000", "largest": "#7a7a7a"}
LEVEL_SHAPES = {"L1": "circle", "L2": "square", "L3": "triangle", "L4": "down", "DRAM": "diamond",
                "smallest": "circle", "largest": "diamond"}


def point_title(build: str, threads: int, place: dict, p: dict) -> str:
    parts = [f"{build}, {p['label']} ({p['flops_per_element']} FLOPs per element), {threads_text(threads)}",
             f"{place['level']}: n = {place['n']} per array, working set {format_bytes(place['working_set_bytes'])}",
             f"{p['gflops']:.3g} GFLOP/s at {p['flops_per_byte']:.4g} FLOP/B"]
    if p.get("model_gflops"):
        parts.append(f"model {p['model_gflops']:.3g} GFLOP/s: measured / model {p['gflops'] / p['model_gflops']:.2f}")
    if p.get("cv") is not None:
        parts.append(f"CV {100 * p['cv']:.1f} %{' (noisy)' if p.get('noisy') else ''}")
    return "\n".join(parts)


def _panel(canvas: Canvas, box: Box, entry: dict, threads: int, builds: Sequence[str]):
    build = entry["build"]
    cls = f"b-{css_name(build)}"
    colour = build_colour(build, builds)
    frame = Box(box.x0 + MARGIN_LEFT, box.y0 + MARGIN_TOP, box.x1 - MARGIN_RIGHT, box.y1 - MARGIN_BOTTOM)
    roof = entry["roof_gflops"]
    canvas.label([(box.x0 + 8, box.y0 + 16)], f"{build}, {threads_text(threads)}", size=12, weight="bold",
                 fill=colour, cls=cls)
    points = [p for place in entry["levels"] for p in place["points"] if (p["gflops"] or 0) > 0]
    if not points:
        canvas.label([(frame.x0 + 8, frame.y0 + 20)], "no measurement", size=11, cls=cls)
        return
    intensities = [p["flops_per_byte"] for p in points]
    x = LogScale(2.0 ** math.floor(math.log2(min(intensities) / 1.5)),
                 2.0 ** math.ceil(math.log2(max(intensities) * 1.5)), frame.x0, frame.x1)
    models = [model for place in entry["levels"] if place["bandwidth_gbytes_per_s"]
              for model in (model_gflops(roof, place["bandwidth_gbytes_per_s"], x.low),
                            model_gflops(roof, place["bandwidth_gbytes_per_s"], x.high))]
    values = [p["gflops"] for p in points] + ([roof] if roof else []) + models
    y_low, y_high = decade_range(min(values) / 1.3, max(values) * 1.5)
    y = LogScale(y_low, y_high, frame.y1, frame.y0)

    canvas.add(f'<rect x="{frame.x0}" y="{frame.y0}" width="{frame.x1 - frame.x0}" height="{frame.y1 - frame.y0}" '
               f'fill="none" stroke="#888" class="frame {cls}"/>')
    value = x.low
    while value <= x.high * 1.0001:
        px = x(value)
        canvas.add(f'<line x1="{px:.1f}" y1="{frame.y0}" x2="{px:.1f}" y2="{frame.y1}" stroke="#e8e8e8" '
                   f'class="{cls}"/>')
        canvas.label([(px, frame.y1 + 14)], number_text(value), size=9, anchor="middle", fill="#444",
                     cls=f"tick {cls}")
        value *= 2
    for value in decade_ticks(y_low, y_high):
        py = y(value)
        canvas.add(f'<line x1="{frame.x0}" y1="{py:.1f}" x2="{frame.x1}" y2="{py:.1f}" stroke="#e8e8e8" '
                   f'class="{cls}"/>')
        canvas.label([(frame.x0 - 4, py + 4)], number_text(value), size=9, anchor="end", fill="#444",
                     cls=f"tick {cls}")
    canvas.label([((frame.x0 + frame.x1) / 2, frame.y1 + 30)], "FLOP per byte (log scale); GFLOP/s up", size=10,
                 anchor="middle", fill="#444", cls=cls)

    # The fitted roof, its interval over the rounds as a band behind it.
    if roof and y.contains(roof):
        band = entry.get("roof_interval")
        spread = entry.get("roof_spread")
        tip = (f"{build} roof, fitted to its sweep points: {roof:.1f} GFLOP/s"
               + (f" {spread_text(spread)} ({band[0]:.1f} to {band[1]:.1f})" if band else ""))
        if band:
            top, bottom = y(min(band[1], y.high)), y(max(band[0], y.low))
            canvas.add(f'<rect x="{frame.x0}" y="{top:.1f}" width="{frame.x1 - frame.x0}" '
                       f'height="{max(bottom - top, 0.5):.1f}" fill="{colour}" fill-opacity="0.18" '
                       f'class="roof-band {cls}"><title>{esc(tip)}</title></rect>')
        canvas.add(f'<line x1="{frame.x0}" y1="{y(roof):.1f}" x2="{frame.x1}" y2="{y(roof):.1f}" stroke="{colour}" '
                   f'stroke-width="2" class="roof {cls}"><title>{esc(tip)}</title></line>')
        # At the left, where every level's line lies below the roof.
        canvas.label([(frame.x0 + 4, y(roof) - 4), (frame.x0 + 4, y(roof) + 12)], f"roof {roof:.1f}",
                     size=10, fill=colour, title=tip, within=frame, cls=f"roof-label {cls}")

    for place in entry["levels"]:
        level = place["level"]
        shade = LEVEL_SHADES.get(level, "#000000")
        ps = [p for p in place["points"] if (p["gflops"] or 0) > 0]
        if not ps:
            canvas.label([(frame.x1 - 6, frame.y1 - 8 - 14 * k) for k in range(6)],
                         f"{level}: sweep left out" if place.get("note") else f"{level}: not swept",
                         size=10, anchor="end", fill="#444", title=place.get("note"), within=frame,
                         cls=f"not-swept {cls}")
            continue
        # The model of the level's measured ceilings, dashed, over the points' range.
        modelled = [p for p in ps if p["model_gflops"]]
        if len(modelled) > 1:
            corner = (roof / place["bandwidth_gbytes_per_s"]) if roof and place["bandwidth_gbytes_per_s"] else None
            knots = [modelled[0]["flops_per_byte"], modelled[-1]["flops_per_byte"]]
            if corner and knots[0] < corner < knots[1]:
                knots.insert(1, corner)
            rate = place["bandwidth_gbytes_per_s"]
            line = " ".join(f"{x(i):.1f},{y(min(roof, rate * i) if roof and rate else rate * i if rate else roof):.1f}"
                            for i in knots)
            tip = (f"{level} model: min(roof {roof:.1f} GFLOP/s, {rate:.1f} GB/s x intensity)" if roof and rate
                   else f"{level} model: {rate:.1f} GB/s x intensity" if rate else f"{level} model: the roof")
            canvas.add(f'<polyline points="{line}" fill="none" stroke="{shade}" stroke-width="1.2" '
                       f'stroke-dasharray="5 3" class="model {cls}" data-level="{esc(level)}">'
                       f'<title>{esc(tip)}</title></polyline>')
        path = " ".join(f"{x(p['flops_per_byte']):.1f},{y(p['gflops']):.1f}" for p in ps)
        canvas.add(f'<polyline points="{path}" fill="none" stroke="{shade}" stroke-width="1.8" '
                   f'class="traced {cls}" data-level="{esc(level)}"/>')
        first = ps[0]
        canvas.label([(x(first["flops_per_byte"]) - 6, y(first["gflops"]) + 4 + 11 * k) for k in (0, -1, 1, 2)],
                     level, size=10, anchor="end", fill=shade, within=Box(box.x0, frame.y0, frame.x1, frame.y1),
                     cls=f"level-label {cls}")
        for p in ps:
            extra = (f' stroke-width="1.2" class="point {cls}{" noisy" if p["noisy"] else ""}" '
                     f'data-build="{esc(build)}" data-level="{esc(level)}" data-kernel="{esc(p["kernel"])}" '
                     f'data-gflops="{p["gflops"]!r}" data-intensity="{p["flops_per_byte"]!r}"')
            if p["noisy"]:
                extra += ' stroke-dasharray="2 1.5"'
            canvas.add(marker(LEVEL_SHAPES.get(level, "circle"), x(p["flops_per_byte"]), y(p["gflops"]), RADIUS,
                              shade, NOISY_COLOUR if p["noisy"] else shade, extra, point_title(build, threads, place, p)))
        ridge = place["ridge_intensity"]
        if ridge is not None and roof and x.contains(ridge) and y.contains(roof):
            # The fitted ridge on the roof, its interval as a bar along it.
            px, py = x(ridge), y(roof)
            band = place.get("ridge_interval")
            tip = (f"{level} ridge of {build}: {ridge_cell(place)} FLOP/B"
                   + (f" ({band[0]:.3g} to {band[1]:.3g})" if band else "")
                   + f", fitted: roof {roof:.1f} GFLOP/s over {place['fitted_bandwidth_gbytes_per_s']:.1f} GB/s")
            if band:
                left, right = x(max(band[0], x.low)), x(min(band[1], x.high))
                canvas.add(f'<line x1="{left:.1f}" y1="{py + 12:.1f}" x2="{right:.1f}" y2="{py + 12:.1f}" '
                           f'stroke="{colour}" stroke-width="1.5" class="ridge-interval {cls}" '
                           f'data-level="{esc(level)}"><title>{esc(tip)}</title></line>')
            canvas.add(f'<line x1="{px:.1f}" y1="{py + 6:.1f}" x2="{px:.1f}" y2="{py + 18:.1f}" stroke="{colour}" '
                       f'stroke-width="2.5" class="ridge {cls}" data-level="{esc(level)}" '
                       f'data-intensity="{ridge!r}"><title>{esc(tip)}</title></line>')
            canvas.label([(px, py + 29 + 11 * k) for k in range(4)] + [(px + 8, py + 16), (px - 8, py + 16)],
                         f"{level} {ridge_text(ridge)}", size=9, anchor="middle", fill=colour, title=tip,
                         within=frame, cls=f"ridge-label {cls}")


def draw(trace: dict, threads: int, builds: Sequence[str], title: str) -> Optional[Canvas]:
    """The panels of one thread count's traced roof, or None when nothing was swept."""
    entries = [e for e in trace["builds"] if e["levels"]]
    if not entries:
        return None
    rows = -(-len(entries) // COLUMNS)
    canvas = Canvas(COLUMNS * PANEL_W, TITLE_H + rows * PANEL_H + LEGEND_H)
    canvas.label([(8, 20)], title, size=13, weight="bold")
    for index, entry in enumerate(entries):
        column, row = index % COLUMNS, index // COLUMNS
        box = Box(column * PANEL_W, TITLE_H + row * PANEL_H, (column + 1) * PANEL_W, TITLE_H + (row + 1) * PANEL_H)
        _panel(canvas, box, entry, threads, builds)
    top = TITLE_H + rows * PANEL_H + 16
    cursor = 10.0
    for level in dict.fromkeys(place["level"] for e in entries for place in e["levels"] if place["points"]):
        shade = LEVEL_SHADES.get(level, "#000000")
        canvas.add(marker(LEVEL_SHAPES.get(level, "circle"), cursor + 5, top - 4, RADIUS, shade, shade))
        canvas.label([(cursor + 13, top)], level, size=11)
        cursor += 13 + text_width(level, 11) + 12
    notes = ["solid: the sweep's points at the level's first size",
             f"dashed: the model, {trace['model_rule']}",
             "coloured line: the roof fitted to the sweep's points, its band the interval over the rounds; "
             "bar under the roof: a level's fitted ridge, its interval beside it"]
    canvas.label([(cursor + 6, top)], notes[0], size=10, fill="#444")
    for index, note in enumerate(notes[1:], 1):
        canvas.label([(10, top + 16 * index)], note, size=10, fill="#444")
    canvas.group_class = f"t-{css_name(threads)}"
    return canvas
