"""The roofline chart of one thread count: the level diagonals, each
build's roof, ridge marks, and each kernel's best point at an L1-sized and
a DRAM-sized working set."""

import math
from typing import Dict, List, Optional, Sequence

from ..analysis.ceilings import ceiling_kernels, roofline_markers
from .palette import LEVEL_COLOURS, NOISY_COLOUR, build_colour, css_name, kernel_shape
from .svg import Box, Canvas, LogScale, decade_range, decade_ticks, esc, marker, number_text, text_width
from ..analysis.rounds import spread_text
from ..units import format_bytes, threads_text

WIDTH, HEIGHT = 900, 580
LEFT, RIGHT, TOP, BOTTOM = 64, 226, 34, 124
# Points of one intensity sit side by side, this many pixels apart.
SLOT = 6.5
RADIUS = 3.6


def point_title(m: dict) -> str:
    """A point's details, as its <title> shows them."""
    parts = [f"{m['build']}, {m['label']}, {threads_text(m['threads'])}",
             f"n = {m['n']} per array, working set {format_bytes(m['working_set_bytes'])} ({m['where']})",
             f"{m['gflops']:.3g} GFLOP/s, {m['gbytes_per_s']:.4g} GB/s at {m['intensity']:.4g} FLOP/B"]
    if m.get("cv") is not None:
        parts.append(f"CV {100 * m['cv']:.1f} %{' (noisy)' if m.get('noisy') else ''}, "
                     f"{m['calls_per_sample']} calls per sample")
    if m.get("flops_per_cycle") is not None:
        parts.append(f"{m['flops_per_cycle']:.3g} FLOP/cycle per core")
    return "\n".join(parts)


def ceiling_title(kind: str, value_text: str, evidence: Optional[dict]) -> str:
    if not evidence:
        return f"{kind}: {value_text}"
    e = evidence
    return (f"{kind}: {value_text}\nset by {e['build']}, {e['label']}, {threads_text(e['threads'])}, n = {e['n']}, "
            f"working set {format_bytes(e['working_set_bytes'])}\nCV {100 * (e.get('cv') or 0):.1f} %"
            f"{' (noisy)' if e.get('noisy') else ''}, {e.get('calls_per_sample')} calls per sample")


def y_range(group: dict, markers: Sequence[dict], x_low: float) -> tuple:
    """The GFLOP/s range from the ceilings alone: up to twice the top roof,
    down to where the lowest ceiling starts, so that a few bad points
    cannot squeeze the real ones."""
    peaks = [c["gflops"] for c in group["compute"]]
    rates = [b["gbytes_per_s"] for b in group["bandwidth"] if b["gbytes_per_s"]]
    lows = peaks + [r * x_low for r in rates]
    highs = peaks + [r * x_low * 4 for r in rates]
    if not lows:
        values = [m["gflops"] for m in markers if m["gflops"] > 0] or [1.0]
        lows, highs = values, values
    low, high = decade_range(min(lows) / 1.5, max(highs) * 1.6)
    return low, high


def draw(docs: Sequence[dict], group: dict, builds: Sequence[str], title: str) -> Canvas:
    threads = group["threads"]
    markers = roofline_markers(docs, threads)
    kernels = ceiling_kernels(docs)
    canvas = Canvas(WIDTH, HEIGHT)
    frame = Box(LEFT, TOP, WIDTH - RIGHT, HEIGHT - BOTTOM)
    group_class = f"t-{css_name(threads)}"

    intensities = [m["intensity"] for m in markers] or [1 / 16, 1]
    ridges = [r["intensity"] for r in group["ridge_points"]]
    x_low = 2.0 ** math.floor(math.log2(min(intensities) / 4))
    x_high = 2.0 ** math.ceil(math.log2(max(max(intensities) * 4, max(ridges, default=1) * 2)))
    y_low, y_high = y_range(group, markers, x_low)
    x = LogScale(x_low, x_high, frame.x0, frame.x1)
    y = LogScale(y_low, y_high, frame.y1, frame.y0)

    canvas.label([(8, 20)], title, size=13, weight="bold")
    # Frame, grid and axes.
    canvas.add(f'<rect x="{frame.x0}" y="{frame.y0}" width="{frame.x1 - frame.x0}" height="{frame.y1 - frame.y0}" '
               f'fill="none" stroke="#888" class="frame"/>')
    value = x_low
    while value <= x_high * 1.0001:
        px = x(value)
        canvas.add(f'<line x1="{px:.1f}" y1="{frame.y0}" x2="{px:.1f}" y2="{frame.y1}" stroke="#e4e4e4"/>')
        canvas.label([(px, frame.y1 + 19)], number_text(value), size=10, anchor="middle", fill="#444")
        value *= 2
    for value in decade_ticks(y_low, y_high):
        py = y(value)
        canvas.add(f'<line x1="{frame.x0}" y1="{py:.1f}" x2="{frame.x1}" y2="{py:.1f}" stroke="#e4e4e4"/>')
        canvas.label([(frame.x0 - 5, py + 4)], number_text(value), size=10, anchor="end", fill="#444")
    canvas.label([((frame.x0 + frame.x1) / 2, frame.y1 + 36)],
                 "arithmetic intensity (FLOP per byte read and written, log scale)", size=11, anchor="middle")
    canvas.add(f'<text x="14" y="{(frame.y0 + frame.y1) / 2:.0f}" font-size="11" text-anchor="middle" '
               f'transform="rotate(-90 14 {(frame.y0 + frame.y1) / 2:.0f})" class="axis-title">GFLOP/s (log scale)</text>')
    canvas.reserve(Box(0, frame.y0, 20, frame.y1))

    top = max((c["gflops"] for c in group["compute"]), default=None)
    widest = max((b["gbytes_per_s"] for b in group["bandwidth"] if b["gbytes_per_s"]), default=None)

    # The levels' diagonals, from where they enter the chart up to the top roof.
    for ceiling in group["bandwidth"]:
        rate = ceiling["gbytes_per_s"]
        if not rate:
            continue
        start = max(x_low, y_low / rate)
        end = min(x_high, y_high / rate)
        # Up to the top roof, unless that roof lies below the whole diagonal.
        if top and top / rate > start:
            end = min(end, top / rate)
        if end <= start:
            continue
        noisy = bool(ceiling["evidence"] and ceiling["evidence"].get("noisy"))
        colour = LEVEL_COLOURS.get(ceiling["level"], "#000")
        name = ceiling["level"] if not ceiling["overall"] else "best of all sizes (levels unknown)"
        spread = ceiling.get("spread")
        text = f"{'~' if noisy else ''}{name} {rate:.1f} GB/s" + (f" {spread_text(spread)}" if spread is not None else "")
        tip = ceiling_title(f"{name} bandwidth ceiling", f"{rate:.1f} GB/s" + (
            f" {spread_text(spread)} over its rounds" if spread is not None else ""), ceiling["evidence"])
        dash = ' stroke-dasharray="6 4"' if noisy else ""
        band = ceiling.get("interval_gbytes_per_s")
        if band:
            # The interval over the rounds, as a band along the diagonal.
            low, high = band
            corners = [(start, high * start), (end, high * end), (end, low * end), (start, low * start)]
            canvas.add(f'<polygon points="{" ".join(f"{x(i):.1f},{y(min(max(g, y_low), y_high)):.1f}" for i, g in corners)}" '
                       f'fill="{colour}" fill-opacity="0.2" stroke="none" class="ceiling-band level">'
                       f"<title>{esc(tip)}</title></polygon>")
        canvas.add(f'<line x1="{x(start):.1f}" y1="{y(rate * start):.1f}" x2="{x(end):.1f}" y2="{y(rate * end):.1f}" '
                   f'stroke="{colour}" stroke-width="2"{dash} class="ceiling level{" noisy" if noisy else ""}">'
                   f"<title>{esc(tip)}</title></line>")
        # At its left end, just above the line; further along it if taken.
        candidates = []
        for step in range(0, 40):
            at = start * 2 ** (step / 6)
            if at >= end:
                break
            candidates.append((x(at) + 4, y(rate * at) - 5))
        canvas.label(candidates, text, size=11, fill=colour, title=tip, within=frame, cls="ceiling-label")

    # Each build's roof, labelled in the right margin.
    for ceiling in sorted(group["compute"], key=lambda c: -c["gflops"]):
        peak = ceiling["gflops"]
        if not y.contains(peak):
            continue
        build = ceiling["build"]
        colour = build_colour(build, builds)
        noisy = bool(ceiling["evidence"].get("noisy"))
        start = max(x_low, peak / widest) if widest else x_low
        roof = ceiling.get("machine_roof")
        dash = ' stroke-dasharray="6 4"' if noisy else ""
        tip = ceiling_title(f"{build} compute ceiling{' (the machine’s roof)' if roof else ''}",
                            f"{peak:.1f} GFLOP/s" + (f" {spread_text(ceiling['spread'])} over its rounds"
                                                     if ceiling.get("spread") is not None else ""),
                            ceiling["evidence"])
        cls = f"b-{css_name(build)}"
        band = ceiling.get("interval_gflops")
        if band:
            top_y, bottom_y = y(min(band[1], y_high)), y(max(band[0], y_low))
            canvas.add(f'<rect x="{x(start):.1f}" y="{top_y:.1f}" width="{frame.x1 - x(start):.1f}" '
                       f'height="{max(bottom_y - top_y, 0.5):.1f}" fill="{colour}" fill-opacity="0.2" '
                       f'class="ceiling-band roof {cls}"><title>{esc(tip)}</title></rect>')
        canvas.add(f'<line x1="{x(start):.1f}" y1="{y(peak):.1f}" x2="{frame.x1}" y2="{y(peak):.1f}" '
                   f'stroke="{colour}" stroke-width="{3.5 if roof else 2}"{dash} class="ceiling roof {cls}'
                   f'{" noisy" if noisy else ""}"><title>{esc(tip)}</title></line>')
        spread = ceiling.get("spread")
        text = (f"{'roof: ' if roof else ''}{'~' if noisy else ''}{build} {peak:.1f} GFLOP/s"
                + (f" {spread_text(spread)}" if spread is not None else ""))
        base = y(peak) + 4
        candidates = [(frame.x1 + 6, base + d * 13 * s) for d in range(0, 12) for s in ((1,) if d == 0 else (-1, 1))]
        canvas.label(candidates, text, size=11, fill=colour, title=tip, cls=f"ceiling-label {cls}",
                     weight="bold" if roof else "")

    # Ridge marks: where each roof meets the L1 and the DRAM diagonal.
    rates = {b["level"]: b["gbytes_per_s"] for b in group["bandwidth"] if b["gbytes_per_s"]}
    against = [name for name in ("L1", "DRAM") if name in rates] or [b for b in rates][:1]
    for ceiling in group["compute"]:
        build = ceiling["build"]
        cls = f"b-{css_name(build)}"
        for level in against:
            intensity = ceiling["gflops"] / rates[level]
            if not (x.contains(intensity) and y.contains(ceiling["gflops"])):
                continue
            px, py = x(intensity), y(ceiling["gflops"])
            tip = f"ridge point of {build} against {level}: {intensity:.3g} FLOP/B ({ceiling['gflops']:.1f} GFLOP/s)"
            canvas.add(f'<line x1="{px:.1f}" y1="{py - 7:.1f}" x2="{px:.1f}" y2="{py + 7:.1f}" '
                       f'stroke="{build_colour(build, builds)}" stroke-width="2.5" class="ridge {cls}">'
                       f'<title>{esc(tip)}</title></line>')
            if ceiling.get("machine_roof"):
                canvas.add(f'<line x1="{px:.1f}" y1="{py:.1f}" x2="{px:.1f}" y2="{frame.y1}" stroke="#999" '
                           f'stroke-dasharray="2 3" class="ridge {cls}"/>')
                canvas.label([(px + 3, frame.y1 - 6 - 13 * k) for k in range(8)],
                             f"{level} ridge {intensity:.2g}", size=10, fill="#444", title=tip,
                             within=frame, cls=f"ridge-label {cls}")

    # The points, spread sideways by build and kernel at each intensity.
    by_intensity: Dict[float, List[dict]] = {}
    for m in markers:
        by_intensity.setdefault(round(m["intensity"], 9), []).append(m)
    below = 0
    point_parts = []
    for intensity, group_markers in by_intensity.items():
        slots = sorted({(builds.index(m["build"]) if m["build"] in builds else 99, m["kernel"])
                        for m in group_markers})
        for m in group_markers:
            slot = slots.index((builds.index(m["build"]) if m["build"] in builds else 99, m["kernel"]))
            px = x(intensity) + (slot - (len(slots) - 1) / 2) * SLOT
            colour = build_colour(m["build"], builds)
            out = m["gflops"] < y_low or m["gflops"] <= 0
            py = frame.y1 - RADIUS - 1 if out else y(min(m["gflops"], y_high))
            below += out
            filled = m["where"] in ("L1", "smallest")
            cls = f"point b-{css_name(m['build'])}{' noisy' if m['noisy'] else ''}{' below' if out else ''}"
            tip = point_title(m) + ("\nbelow the chart's range: drawn at its lower edge" if out else "")
            extra = (f' stroke-width="1.4" class="{cls}" data-build="{esc(m["build"])}" data-kernel="{esc(m["kernel"])}"'
                     f' data-where="{esc(m["where"])}" data-gflops="{m["gflops"]!r}" data-intensity="{m["intensity"]!r}"')
            if m["noisy"]:
                extra += ' stroke-dasharray="2 1.5"'
            point_parts.append(marker(kernel_shape(m["kernel"], kernels), px, py, RADIUS, colour if filled else "#ffffff",
                                      NOISY_COLOUR if m["noisy"] else colour, extra, tip))
    canvas.parts += point_parts

    # The legend under the chart: builds, kernels, filling, and the rest.
    legend = Legend(canvas, LEFT, frame.y1 + 54, WIDTH - 10)
    for build in builds:
        legend.entry(f'<rect x="{{x}}" y="{{y9}}" width="10" height="10" fill="{build_colour(build, builds)}" '
                     f'class="b-{css_name(build)}"/>', build, f"b-{css_name(build)}")
    legend.newline()
    for kernel, label in dict.fromkeys((m["kernel"], m["label"]) for m in markers):
        legend.entry(marker(kernel_shape(kernel, kernels), 0, 0, RADIUS, "#555", "#555",
                            ' transform="translate({cx},{cy})"'), label)
    legend_y = legend.newline()
    where = ("L1", "DRAM") if group["levels_known"] else ("smallest", "largest")
    notes = ["short bar across a roof: a ridge point", f"filled: best at {where[0]}", f"open: best at {where[1]}", "red dashed outline: noisy (CV > 5 %)",
             "~ and dashed line: ceiling on noisy evidence"]
    legend.y = legend_y
    for note in notes:
        legend.entry("", note)
    if below:
        text = (f"{below} point{'s' if below != 1 else ''} below the range "
                f"({number_text(y_low)} GFLOP/s), drawn at the lower edge")
        canvas.label([(frame.x0 + 6, frame.y0 + 14)] + [(frame.x0 + 6 + 40 * k, frame.y0 + 14 + 13 * j)
                                                        for j in range(6) for k in range(6)],
                     text, size=10, fill=NOISY_COLOUR, cls="below-note", within=frame)
    canvas.group_class = group_class
    canvas.below = below
    return canvas


class Legend:
    """Legend entries, a swatch and its text, left to right, wrapping."""

    def __init__(self, canvas: Canvas, left: float, baseline: float, right: float):
        self.canvas, self.left, self.y, self.right = canvas, left, baseline, right
        self.cursor = left

    def entry(self, swatch: str, text: str, cls: str = ""):
        width = 14 + text_width(text, 11) + 14
        if self.cursor + width > self.right and self.cursor > self.left:
            self.newline()
        self.canvas.add(swatch.format(x=f"{self.cursor:.1f}", y9=f"{self.y - 9:.1f}",
                                      cx=f"{self.cursor + 5:.1f}", cy=f"{self.y - 4:.1f}"))
        self.canvas.label([(self.cursor + 14, self.y)], text, size=11, cls=cls)
        self.cursor += width

    def newline(self) -> float:
        if self.cursor > self.left:
            self.y += 18
        self.cursor = self.left
        return self.y
