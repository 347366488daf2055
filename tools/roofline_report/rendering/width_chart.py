"""What vector width and fusing buy: the compute-bound kernels' GFLOP/s
per build with one thread at an L1-sized working set, side by side."""

from typing import Dict, Optional, Sequence, Tuple

from ..analysis.ceilings import details, is_bound, kernels_of
from ..formats.document import COMPUTE_BOUND
from ..analysis.levels import level_of, memory_levels, working_set_bytes
from .palette import build_colour, css_name
from .svg import Canvas, esc
from ..units import format_bytes

WIDTH = 900
ROW_H, BAR_H, TOP, LEFT = 44, 15, 34, 250


def best_in_l1(docs: Sequence[dict], threads: int = 1) -> Dict[Tuple[str, str], dict]:
    """Per (build, kernel) of the compute-bound kernels, the best run at an
    L1-sized working set (the smallest one when the levels are unknown)."""
    best: Dict[Tuple[str, str], dict] = {}
    mine = [d for d in docs if d["run"]["threads"] == threads]
    if not mine:
        return best
    levels = memory_levels(mine[0]["machine"], threads)
    smallest = min(d["run"]["bytes_per_array"] for d in mine)
    for doc in mine:
        for result in doc["results"]:
            if not is_bound(result, COMPUTE_BOUND):
                continue
            ws = working_set_bytes(doc, result)
            fits = level_of(ws, levels) == "L1" if levels else doc["run"]["bytes_per_array"] == smallest
            value = result.get("gflops_best")
            if not fits or not isinstance(value, (int, float)):
                continue
            key = (doc["profile"]["name"], result["kernel"])
            if key not in best or value > best[key]["gflops"]:
                best[key] = {"build": key[0], "kernel": key[1], "label": result["label"], "working_set_bytes": ws,
                             "profile": doc["profile"], **details(doc, result)}
    return best


def draw(docs: Sequence[dict], builds: Sequence[str], title: str) -> Optional[Canvas]:
    best = best_in_l1(docs)
    if not best:
        return None
    kernels = [k for k in kernels_of(docs, COMPUTE_BOUND) if any(key[1] == k for key in best)]
    rows = [b for b in builds if any((b, k) in best for k in kernels)]
    canvas = Canvas(WIDTH, TOP + len(rows) * ROW_H + 40)
    canvas.label([(8, 20)], title, size=13, weight="bold")
    top_value = max(v["gflops"] for v in best.values())
    scale = (WIDTH - LEFT - 300) / top_value
    for index, build in enumerate(rows):
        y0 = TOP + index * ROW_H
        profile = next(v["profile"] for key, v in best.items() if key[0] == build)
        cls = f"b-{css_name(build)}"
        colour = build_colour(build, builds)
        width = profile.get("vector_width")
        fused = "fused" if profile.get("fma_contraction") else "separate"
        canvas.label([(8, y0 + 18)], build, size=12, weight="bold", fill=colour, cls=cls)
        canvas.label([(8, y0 + 33)], f"{width} double{'s' if width != 1 else ''} wide, multiply-add {fused}",
                     size=10, fill="#444", cls=cls)
        for k_index, kernel in enumerate(kernels):
            v = best.get((build, kernel))
            if v is None:
                continue
            by = y0 + 4 + k_index * (BAR_H + 3)
            length = max(1.0, v["gflops"] * scale)
            per_cycle = f", {v['flops_per_cycle']:.2f} FLOP/cycle" if v.get("flops_per_cycle") else ""
            tip = (f"{build}, {v['label']}, 1 thread, working set {format_bytes(v['working_set_bytes'])}\n"
                   f"{v['gflops']:.2f} GFLOP/s{per_cycle}\nCV {100 * (v.get('cv') or 0):.1f} %, "
                   f"{v.get('calls_per_sample')} calls per sample")
            opacity = "1" if k_index == len(kernels) - 1 else "0.55"
            canvas.add(f'<rect x="{LEFT}" y="{by}" width="{length:.1f}" height="{BAR_H}" fill="{colour}" '
                       f'fill-opacity="{opacity}" class="bar {cls}"><title>{esc(tip)}</title></rect>')
            text = f"{v['label']}: {v['gflops']:.1f} GFLOP/s{per_cycle}"
            canvas.label([(LEFT + length + 6, by + BAR_H - 3)], text, size=10, cls=cls, title=tip)
    canvas.label([(LEFT, TOP + len(rows) * ROW_H + 16)],
                  "bars: best GFLOP/s of one thread at an L1-sized working set; FLOP/cycle at the clock the run measured",
                  size=10, fill="#444")
    return canvas
