"""Bandwidth against working set as small panels for one thread count: one
panel per memory-bound kernel (GB/s) and one for the compute-bound kernels
(GFLOP/s), one line per build, each level's band shaded with its ceiling
drawn over it."""

import math
from typing import Dict, List, Sequence, Tuple

from ..analysis.ceilings import ceiling_kernels, details, kernels_of
from ..formats.document import COMPUTE_BOUND, MEMORY_BOUND
from ..analysis.levels import memory_levels, working_set_bytes
from .palette import LEVEL_SHADES, NOISY_COLOUR, build_colour, css_name, kernel_shape
from .roofline_chart import point_title
from .svg import Box, Canvas, LogScale, decade_ticks, esc, marker, number_text
from ..units import exact_bytes, format_bytes, threads_text

PANEL_W, PANEL_H = 440, 300
COLUMNS = 2
MARGIN_LEFT, MARGIN_RIGHT, MARGIN_TOP, MARGIN_BOTTOM = 56, 12, 40, 40
TITLE_H = 30


def _series(docs: Sequence[dict], threads: int) -> Dict[Tuple[str, str], List[dict]]:
    """Every measured point per (build, kernel) of one thread count."""
    series: Dict[Tuple[str, str], List[dict]] = {}
    for doc in docs:
        if doc["run"]["threads"] != threads:
            continue
        for result in doc["results"]:
            ws = working_set_bytes(doc, result)
            point = {"build": doc["profile"]["name"], "label": result["label"], "kernel": result["kernel"],
                     "threads": threads, "n": doc["run"]["n"], "working_set_bytes": ws, "where": format_bytes(ws),
                     "intensity": result["flops_per_element"] / max(1, result["bytes_read_per_element"] +
                                                                    result["bytes_written_per_element"]),
                     "noisy": bool(result.get("noisy")), **details(doc, result)}
            series.setdefault((point["build"], point["kernel"]), []).append(point)
    for points in series.values():
        points.sort(key=lambda p: p["working_set_bytes"])
    return series


def _panel(canvas: Canvas, box: Box, name: str, kernels: Sequence[str], figure: str, unit: str,
           series: Dict[Tuple[str, str], List[dict]], group: dict, levels, builds: Sequence[str],
           shapes: Sequence[str]):
    frame = Box(box.x0 + MARGIN_LEFT, box.y0 + MARGIN_TOP, box.x1 - MARGIN_RIGHT, box.y1 - MARGIN_BOTTOM)
    points = [p for (b, k), ps in series.items() if k in kernels for p in ps if (p.get(figure) or 0) > 0]
    canvas.label([(box.x0 + 8, box.y0 + 16)], name, size=12, weight="bold")
    if not points:
        canvas.label([(frame.x0 + 8, frame.y0 + 20)], "no measurement", size=11)
        return
    sets = [p["working_set_bytes"] for p in points]
    x = LogScale(2.0 ** math.floor(math.log2(min(sets) / 1.2)), 2.0 ** math.ceil(math.log2(max(sets) * 1.2)),
                 frame.x0, frame.x1)
    values = [p[figure] for p in points]
    ceilings = [c for c in group["bandwidth"] if c["gbytes_per_s"]] if figure == "gbytes_per_s" else []
    values += [c["gbytes_per_s"] for c in ceilings]
    low, high = min(values) / 1.4, max(values) * 1.6
    y = LogScale(low, high, frame.y1, frame.y0)

    # The bands, shaded, each named at its top when there is room.
    for index, level in enumerate(levels or []):
        left = max(x.low, level.lower or x.low)
        right = min(x.high, level.upper) if level.upper else x.high
        if right <= left:
            continue
        canvas.add(f'<rect x="{x(left):.1f}" y="{frame.y0}" width="{x(right) - x(left):.1f}" '
                   f'height="{frame.y1 - frame.y0}" fill="{LEVEL_SHADES[index % len(LEVEL_SHADES)]}" class="band">'
                   f'<title>{esc(level.name)} band: working sets above {format_bytes(level.lower)}'
                   f'{" up to " + format_bytes(level.upper) if level.upper else ""}</title></rect>')
        canvas.label([((x(left) + x(right)) / 2, frame.y0 + 12)], level.name, size=10, anchor="middle",
                     fill="#555", within=Box(x(left), frame.y0, x(right), frame.y1))
        if level.capacity and x.contains(level.capacity):
            px = x(level.capacity)
            canvas.add(f'<line x1="{px:.1f}" y1="{frame.y0}" x2="{px:.1f}" y2="{frame.y1}" stroke="#999" '
                       f'stroke-dasharray="3 3" class="cache-size"><title>{esc(level.name)}: '
                       f'{exact_bytes(level.capacity)} for {threads_text(group["threads"])}</title></line>')
    canvas.add(f'<rect x="{frame.x0}" y="{frame.y0}" width="{frame.x1 - frame.x0}" height="{frame.y1 - frame.y0}" '
               f'fill="none" stroke="#888" class="frame"/>')
    exponent = math.ceil(math.log2(x.low))
    while 2 ** exponent <= x.high:
        if exponent % 2 == 1 or x.span < math.log(64):
            px = x(2 ** exponent)
            canvas.label([(px, frame.y1 + 14)], exact_bytes(2 ** exponent).replace(" ", ""), size=9,
                         anchor="middle", fill="#444")
        exponent += 1
    for value in decade_ticks(low, high):
        py = y(value)
        canvas.add(f'<line x1="{frame.x0}" y1="{py:.1f}" x2="{frame.x1}" y2="{py:.1f}" stroke="#00000018"/>')
        canvas.label([(frame.x0 - 4, py + 3.5)], number_text(value), size=9, anchor="end", fill="#444")
    canvas.label([((frame.x0 + frame.x1) / 2, frame.y1 + 30)], f"working set (log scale); {unit} up", size=10,
                 anchor="middle", fill="#444")

    # Each level's ceiling as a segment over its band.
    for ceiling in ceilings:
        level = next((l for l in levels or [] if l.name == ceiling["level"]), None)
        left = max(x.low, level.lower or x.low) if level else x.low
        right = (min(x.high, level.upper) if level.upper else x.high) if level else x.high
        if right <= left:
            continue
        rate = ceiling["gbytes_per_s"]
        noisy = bool(ceiling["evidence"] and ceiling["evidence"].get("noisy"))
        dash = ' stroke-dasharray="5 3"' if noisy else ""
        tip = (f"{ceiling['level']} ceiling {rate:.1f} GB/s, set by {ceiling['evidence']['build']} "
               f"{ceiling['evidence']['label']}{' (noisy)' if noisy else ''}")
        canvas.add(f'<line x1="{x(left):.1f}" y1="{y(rate):.1f}" x2="{x(right):.1f}" y2="{y(rate):.1f}" '
                   f'stroke="#000" stroke-width="2.5"{dash} class="ceiling level"><title>{esc(tip)}</title></line>')
        canvas.label([((x(left) + x(right)) / 2, y(rate) - 4 - 12 * k) for k in range(3)] +
                     [((x(left) + x(right)) / 2, y(rate) + 13 + 12 * k) for k in range(3)],
                     f"{'~' if noisy else ''}{rate:.0f}", size=10, anchor="middle", title=tip,
                     within=Box(x(left), frame.y0, x(right), frame.y1))

    # One line per build (and kernel, in the compute panel).
    for (build, kernel), ps in series.items():
        if kernel not in kernels:
            continue
        ps = [p for p in ps if (p.get(figure) or 0) > 0]
        if not ps:
            continue
        colour = build_colour(build, builds)
        cls = f"b-{css_name(build)}"
        dash = ' stroke-dasharray="4 3"' if len(kernels) > 1 and kernel == kernels[0] else ""
        path = " ".join(f"{x(p['working_set_bytes']):.1f},{y(p[figure]):.1f}" for p in ps)
        canvas.add(f'<polyline points="{path}" fill="none" stroke="{colour}" stroke-width="1.6"{dash} '
                   f'class="series {cls}"/>')
        for p in ps:
            extra = (f' stroke-width="1" class="point {cls}{" noisy" if p["noisy"] else ""}" '
                     f'data-build="{esc(build)}" data-kernel="{esc(kernel)}"')
            canvas.add(marker(kernel_shape(kernel, shapes), x(p["working_set_bytes"]), y(p[figure]), 2.4,
                              colour, NOISY_COLOUR if p["noisy"] else colour, extra, point_title(p)))


def draw(docs: Sequence[dict], group: dict, builds: Sequence[str], title: str) -> Canvas:
    threads = group["threads"]
    series = _series(docs, threads)
    levels = memory_levels(docs[0]["machine"], threads)
    labels = {k: p["label"] for (b, k), ps in series.items() for p in ps[:1]}
    panels = [(f"{labels.get(k, k)}: GB/s", [k], "gbytes_per_s", "GB/s") for k in kernels_of(docs, MEMORY_BOUND)
              if k in labels]
    compute = [k for k in kernels_of(docs, COMPUTE_BOUND) if k in labels]
    if compute:
        panels.append((" and ".join(labels[k] for k in compute) + ": GFLOP/s" +
                       (f" ({labels[compute[0]]} dashed)" if len(compute) > 1 else ""), compute,
                       "gflops", "GFLOP/s"))
    rows = -(-len(panels) // COLUMNS)
    canvas = Canvas(COLUMNS * PANEL_W, TITLE_H + rows * PANEL_H)
    canvas.label([(8, 20)], title, size=13, weight="bold")
    for index, (name, kernels, figure, unit) in enumerate(panels):
        column, row = index % COLUMNS, index // COLUMNS
        box = Box(column * PANEL_W, TITLE_H + row * PANEL_H, (column + 1) * PANEL_W, TITLE_H + (row + 1) * PANEL_H)
        _panel(canvas, box, name, kernels, figure, unit, series, group, levels, builds, ceiling_kernels(docs))
    return canvas
