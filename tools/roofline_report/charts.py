"""The roofline and bandwidth charts as gnuplot scripts, and drawing them."""

import math
import shutil
import subprocess
from pathlib import Path
from typing import Dict, List, Optional, Sequence, Tuple

from .ceilings import ridge_bandwidth, roofline_markers
from .levels import memory_levels, working_set_bytes
from .plan import SMALLEST_ARRAY_BYTES
from .units import GIB, exact_bytes, format_bytes, threads_text

# One colour per build, the same in both charts; further builds take the
# rest of the list in turn.
BUILD_COLOURS = {"avx": "#1f77b4", "noopt": "#7f7f7f", "sse2": "#2ca02c", "fma": "#d62728"}
SPARE_COLOURS = ("#9467bd", "#8c564b", "#e377c2", "#17becf", "#bcbd22", "#ff7f0e")
# The memory levels take colours no build has, so that a bandwidth line is
# never mistaken for a compute ceiling.
LEVEL_COLOURS = {"L1": "#6a3d9a", "L2": "#b15928", "L3": "#e6a000", "L4": "#8c8c00", "DRAM": "#000000",
                 "all sizes": "#000000"}
# gnuplot point types as (open, filled) pairs, one per kernel in the
# programs' order; the square also stands for any other kernel.
KERNEL_POINTS = {"kernel_1_16_simple": (4, 5), "kernel_1_16_fuseaware": (6, 7), "kernel_8_1_simple": (8, 9),
                 "kernel_8_1_fuseaware": (10, 11), "kernel_1_8_vo_dangerous": (12, 13)}
SPARE_POINTS = (14, 15)
# One thread draws solid lines and small markers; all cores dashed lines and
# large markers.
GROUP_DASH = (1, 2)
GROUP_POINT_SIZE = (1.2, 2.0)

CHART_SIZE = (1400, 900)
# Where the bandwidth labels start, as a multiple of the left end of the x axis.
LABEL_X = 1.3


def gp_text(text: str) -> str:
    """A gnuplot double-quoted string."""
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"').replace("\n", "\\n") + '"'


def build_colour(build: str, builds: Sequence[str]) -> str:
    if build in BUILD_COLOURS:
        return BUILD_COLOURS[build]
    others = [b for b in builds if b not in BUILD_COLOURS]
    return SPARE_COLOURS[others.index(build) % len(SPARE_COLOURS)] if build in others else SPARE_COLOURS[0]


def chart_title(kind: str, machine: dict, date: str) -> str:
    return f"{kind}: {machine['cpu_model']}, {machine['logical_cpus']} logical CPUs, measured {date}"


def _spread(positions: List[float], gap: float) -> List[float]:
    """Label heights (log10 units) moved apart until neighbours are at least
    `gap` apart, so that labels of close lines do not overprint. Labels that
    would collide form a group centred where their lines are, so none
    drifts far from its own line."""
    groups: List[List[int]] = []

    def bottom(group):
        return sum(positions[i] for i in group) / len(group) - gap * (len(group) - 1) / 2

    for i in sorted(range(len(positions)), key=lambda i: positions[i]):
        groups.append([i])
        while len(groups) > 1 and bottom(groups[-1]) - (bottom(groups[-2]) + gap * (len(groups[-2]) - 1)) < gap:
            last = groups.pop()
            groups[-1] += last
    placed = list(positions)
    for group in groups:
        for rank, i in enumerate(group):
            placed[i] = bottom(group) + rank * gap
    return placed


def _power_of_two_tics(low: float, high: float) -> str:
    tics = []
    exponent = math.floor(math.log2(low))
    while 2.0 ** exponent <= high * 1.0001:
        value = 2.0 ** exponent
        text = f"1/{round(1 / value)}" if exponent < 0 else f"{round(value)}"
        tics.append(f"{gp_text(text)} {value!r}")
        exponent += 1
    return "set xtics (" + ", ".join(tics) + ")"


def _preamble(output: str, title: str) -> List[str]:
    width, height = CHART_SIZE
    return [
        "# Drawn by roofline-report; run `gnuplot " + output.replace(".svg", ".gp") + "` in this directory.",
        f"set terminal svg size {width},{height} dynamic noenhanced font 'sans,12' background rgb 'white'",
        f"set output {gp_text(output)}",
        f"set title {gp_text(title)}",
        "set grid xtics ytics mxtics mytics lc rgb '#dddddd'",
        "set key outside right top vertical Left reverse font ',10' spacing 1.1",
        "set border lw 1",
    ]


def _png_epilogue(output: str, relayout: Sequence[str] = ()) -> List[str]:
    """Writes a PNG copy of the chart when this gnuplot has a PNG terminal.
    `relayout` runs on the PNG terminal before the chart is drawn."""
    width, height = CHART_SIZE
    png = output.replace(".svg", ".png")
    draw = ["    " + line for line in relayout] + [f"    set output '{png}'", "    replot", "    unset output"]
    return [
        "unset output",
        "terminals = ' ' . GPVAL_TERMINALS . ' '",
        "if (strstrt(terminals, ' pngcairo ') > 0) {",
        f"    set terminal pngcairo size {width},{height} noenhanced font 'sans,10' background rgb 'white'",
        *draw,
        "} else { if (strstrt(terminals, ' png ') > 0) {",
        f"    set terminal png size {width},{height} noenhanced background rgb 'white'",
        *draw,
        "} }",
    ]


def gp_single(text: str) -> str:
    """A gnuplot single-quoted string, which takes no escapes."""
    return "'" + text.replace("'", "''") + "'"


def _datablock(name: str, rows: Sequence[Sequence[float]]) -> List[str]:
    return [f"${name} << EOD"] + [" ".join(repr(float(v)) for v in row) for row in rows] + ["EOD"]


def roofline_script(docs: Sequence[dict], groups: Sequence[dict], date: str) -> str:
    machine = docs[0]["machine"]
    builds = list(dict.fromkeys(d["profile"]["name"] for d in docs))
    markers = {g["threads"]: roofline_markers(docs, g["threads"]) for g in groups}
    all_markers = [m for ms in markers.values() for m in ms]

    intensities = [m["intensity"] for m in all_markers] or [1 / 16, 1]
    ridges = [r["intensity"] for g in groups for r in g["ridge_points"]]
    x_low = 2.0 ** math.floor(math.log2(min(intensities) / 4))
    x_high = 2.0 ** math.ceil(math.log2(max(max(intensities) * 4, max(ridges, default=1) * 2)))
    peaks = [c["gflops"] for g in groups for c in g["compute"]]
    bandwidths = [b["gbytes_per_s"] for g in groups for b in g["bandwidth"] if b["gbytes_per_s"]]
    lows = [m["gflops"] for m in all_markers if m["gflops"] > 0] + [b * x_low for b in bandwidths]
    highs = [m["gflops"] for m in all_markers] + peaks + [b * x_high for b in bandwidths if not peaks]
    y_low = 10.0 ** math.floor(math.log10(min(lows, default=0.1) / 1.5))
    y_high = 10.0 ** math.ceil(math.log10(max(highs, default=10) * 2))
    decades = math.log10(y_high / y_low)

    # A first pass draws to nowhere: it gives the plot area, from which the
    # angle of a line of slope 1, and so of the bandwidth labels, follows.
    lines = _preamble("/dev/null", chart_title("Roofline", machine, date) +
                      "\nceilings and markers are the best sample of each kernel; "
                      "markers sit at each kernel's FLOPs per byte moved")
    lines += [
        "set logscale xy",
        f"set xrange [{x_low!r}:{x_high!r}]",
        f"set yrange [{y_low!r}:{y_high!r}]",
        _power_of_two_tics(x_low, x_high),
        "set format y '%g'",
        "set xlabel 'arithmetic intensity (FLOP per byte read and written, log scale)'",
        "set ylabel 'performance (GFLOP/s, log scale)'",
    ]
    if any(not g["levels_known"] for g in groups):
        lines.append("set label 'cache levels unknown: the programs reported no cache sizes, so the bandwidth "
                     "line is the best of all sizes, not a per-level ceiling' at graph 0.01, graph 0.97 "
                     "front font ',11'")

    plots: List[str] = []
    diagonal_labels, horizontal_labels = [], []
    for gi, group in enumerate(groups):
        dash = GROUP_DASH[min(gi, 1)]
        who = threads_text(group["threads"])
        top = max((c["gflops"] for c in group["compute"]), default=None)
        for bi, ceiling in enumerate(group["bandwidth"]):
            rate = ceiling["gbytes_per_s"]
            if not rate:
                continue
            x_end = min(x_high, top / rate) if top else x_high
            name = f"bw_{gi}_{bi}"
            lines += _datablock(name, [(x_low, rate * x_low), (x_end, rate * x_end)])
            level = ceiling["level"] if not ceiling["overall"] else "best of all sizes (levels unknown)"
            text = f"{level} {rate:.1f} GB/s"
            colour = LEVEL_COLOURS.get(ceiling["level"], "#000000")
            plots.append(f"${name} using 1:2 with lines lw 2 dt {dash} lc rgb '{colour}' "
                         f"title {gp_text(text + ', ' + who)}")
            # Just above the line where the label starts.
            diagonal_labels.append((math.log10(rate * LABEL_X * x_low * 1.15), f"{text} ({who})", colour))
        widest = max((b["gbytes_per_s"] for b in group["bandwidth"] if b["gbytes_per_s"]), default=None)
        for ci, ceiling in enumerate(group["compute"]):
            peak = ceiling["gflops"]
            x_start = max(x_low, peak / widest) if widest else x_low
            name = f"peak_{gi}_{ci}"
            lines += _datablock(name, [(x_start, peak), (x_high, peak)])
            colour = build_colour(ceiling["build"], builds)
            text = f"{ceiling['build']} {peak:.1f} GFLOP/s"
            plots.append(f"${name} using 1:2 with lines lw 2 dt {dash} lc rgb '{colour}' "
                         f"title {gp_text(text + ', ' + who)}")
            horizontal_labels.append((math.log10(peak * 1.12), f"{text} ({who})", colour))
    gap = 0.035 * decades
    diagonal_commands = []
    for tag, ((height, text, colour), placed) in enumerate(
            zip(diagonal_labels, _spread([h for h, _, _ in diagonal_labels], gap)), start=101):
        diagonal_commands.append(f"set label {tag} {gp_single(text)} at {LABEL_X * x_low!r}, {10 ** placed!r} left "
                                 f"rotate by angle tc rgb '{colour}' front font ',10'")
    lines.append(f"diagonal_labels = {gp_text('; '.join(diagonal_commands))}")
    angle = ("angle = atan2((GPVAL_TERM_YMAX - GPVAL_TERM_YMIN) / "
             f"{decades!r}, (GPVAL_TERM_XMAX - GPVAL_TERM_XMIN) / {math.log10(x_high / x_low)!r}) * 180 / pi")
    for (height, text, colour), placed in zip(horizontal_labels,
                                              _spread([h for h, _, _ in horizontal_labels], gap)):
        lines.append(f"set label {gp_text(text)} at {x_high / 1.15!r}, {10 ** placed!r} right "
                     f"tc rgb '{colour}' front font ',10'")

    ridge_rows = []
    for group in groups:
        against = ridge_bandwidth(group)
        if against is not None:
            ridge_rows += [(c["gflops"] / against["gbytes_per_s"], c["gflops"]) for c in group["compute"]]
    if ridge_rows:
        lines += _datablock("ridges", ridge_rows)
        known = all(g["levels_known"] for g in groups)
        plots.append("$ridges using 1:2 with points pt 6 ps 2.6 lw 2 lc rgb '#000000' "
                     f"title {gp_text('ridge points: compute ceiling meets ' + ('DRAM bandwidth' if known else 'best bandwidth'))}")

    for gi, group in enumerate(groups):
        size = GROUP_POINT_SIZE[min(gi, 1)]
        for mi, marker in enumerate(markers[group["threads"]]):
            open_point, filled_point = KERNEL_POINTS.get(marker["kernel"], SPARE_POINTS)
            point = filled_point if marker["where"] in ("L1", "smallest") else open_point
            name = f"m_{gi}_{mi}"
            lines += _datablock(name, [(marker["intensity"], marker["gflops"])])
            plots.append(f"${name} using 1:2 with points pt {point} ps {size} lw 1.5 "
                         f"lc rgb '{build_colour(marker['build'], builds)}' notitle")

    # Legend entries for the marker encoding: colour is the build, shape the
    # kernel, filling where the working set sat, size the thread count.
    plots.append("NaN with lines lc rgb '#ffffff' title 'markers:'")
    for build in builds:
        plots.append(f"NaN with points pt 5 ps 1.5 lc rgb '{build_colour(build, builds)}' "
                     f"title {gp_text(build + ' build')}")
    labels = list(dict.fromkeys((m["kernel"], m["label"]) for m in all_markers))
    for kernel, label in labels:
        open_point, _ = KERNEL_POINTS.get(kernel, SPARE_POINTS)
        plots.append(f"NaN with points pt {open_point} ps 1.5 lc rgb '#000000' title {gp_text(label)}")
    if all(g["levels_known"] for g in groups):
        fill = ("filled: best at an L1-sized working set", "open: best at a DRAM-sized working set")
    else:
        fill = ("filled: at the smallest working set", "open: at the largest working set")
    plots.append(f"NaN with points pt 7 ps 1.5 lc rgb '#000000' title {gp_text(fill[0])}")
    plots.append(f"NaN with points pt 6 ps 1.5 lc rgb '#000000' title {gp_text(fill[1])}")
    if len(groups) > 1:
        for gi, group in enumerate(groups[:2]):
            style = "solid lines, small markers" if gi == 0 else "dashed lines, large markers"
            plots.append(f"NaN with linespoints pt 6 ps {GROUP_POINT_SIZE[gi]} dt {GROUP_DASH[gi]} "
                         f"lc rgb '#000000' title {gp_text(style + ': ' + threads_text(group['threads']))}")

    lines.append("plot \\\n    " + ", \\\n    ".join(plots))
    relayout = ["set output '/dev/null'", "replot", angle, "eval diagonal_labels"]
    lines += relayout[2:] + ["set output 'roofline.svg'", "replot"]
    lines += _png_epilogue("roofline.svg", relayout)
    return "\n".join(lines) + "\n"


def bandwidth_script(docs: Sequence[dict], groups: Sequence[dict], date: str) -> str:
    machine = docs[0]["machine"]
    builds = list(dict.fromkeys(d["profile"]["name"] for d in docs))
    thread_counts = [g["threads"] for g in groups]
    series: Dict[Tuple[int, str, str], List[Tuple[int, float]]] = {}
    kernels: Dict[str, str] = {}
    for doc in docs:
        threads = doc["run"]["threads"]
        for result in doc["results"]:
            rate = result.get("gbytes_per_s_best")
            if not isinstance(rate, (int, float)) or rate <= 0:
                continue
            kernels.setdefault(result["label"], result["kernel"])
            key = (threads, doc["profile"]["name"], result["label"])
            series.setdefault(key, []).append((working_set_bytes(doc, result), rate))
    sets = [ws for points in series.values() for ws, _ in points] or [SMALLEST_ARRAY_BYTES, GIB]
    rates = [r for points in series.values() for _, r in points] or [1, 100]
    x_low = 2.0 ** math.floor(math.log2(min(sets) / 1.5))
    x_high = 2.0 ** math.ceil(math.log2(max(sets) * 1.5))
    y_low = 10.0 ** math.floor(math.log10(min(rates) / 1.5))
    y_high = 10.0 ** math.ceil(math.log10(max(rates) * 1.5))

    lines = _preamble("bandwidth.svg", chart_title("Bandwidth against working set", machine, date) +
                      "\nbest sample of each kernel; the working set is all arrays the kernel touches")
    lines += [
        "set logscale xy",
        f"set xrange [{x_low!r}:{x_high!r}]",
        f"set yrange [{y_low!r}:{y_high!r}]",
        "set format y '%g'",
        "set xlabel 'working set (bytes of all arrays a kernel touches, log scale)'",
        "set ylabel 'bandwidth (GB/s, bytes read and written per second, log scale)'",
        "set key font ',9' spacing 1.0",
    ]
    tics, exponent = [], math.ceil(math.log2(x_low))
    while 2 ** exponent <= x_high:
        if exponent % 2 == 1:
            tics.append(f"{gp_text(exact_bytes(2 ** exponent))} {2 ** exponent}")
        exponent += 1
    lines.append("set xtics (" + ", ".join(tics) + ") rotate by -30")

    # Cache capacities as vertical lines: the whole cache for one thread, and
    # the team's capacity where a larger team sees more.
    marks: Dict[int, List[str]] = {}
    for threads in thread_counts:
        for level in memory_levels(machine, threads) or []:
            if level.upper is not None:
                cache = level.cache
                suffix = "d" if cache["type"] == "Data" else ""
                name = f"L{cache['level']}{suffix}"
                marks.setdefault(level.upper, []).append(f"{name} {format_bytes(level.upper)}"
                                                         f" ({threads_text(threads)})")
    if not marks:
        lines.append("set label 'cache sizes unknown: the programs reported none, so no cache line is drawn' "
                     "at graph 0.01, graph 0.97 front font ',11'")
    for position, names in sorted(marks.items()):
        text = "; ".join(names)
        lines.append(f"set arrow from {position}, graph 0 to {position}, graph 1 nohead lw 1.5 dt 3 "
                     f"lc rgb '#555555' back")
        lines.append(f"set label {gp_text(text)} at {position}, graph 0.98 rotate by 90 right "
                     f"offset -0.6,0 tc rgb '#333333' front font ',10'")

    plots = []
    label_order = list(dict.fromkeys(kernels))
    for (threads, build, label), points in sorted(series.items(), key=lambda item: (
            thread_counts.index(item[0][0]), builds.index(item[0][1]), label_order.index(item[0][2]))):
        gi = min(thread_counts.index(threads), 1)
        name = f"s_{len(plots)}"
        lines += _datablock(name, sorted(points))
        _, filled = KERNEL_POINTS.get(kernels[label], SPARE_POINTS)
        title = f"{build} {label}" + (f", {threads_text(threads)}" if len(groups) > 1 else "")
        plots.append(f"${name} using 1:2 with linespoints lw 1.5 dt {GROUP_DASH[gi]} pt {filled} ps 0.7 "
                     f"lc rgb '{build_colour(build, builds)}' title {gp_text(title)}")
    if not plots:
        plots.append("NaN notitle")
    lines.append("plot \\\n    " + ", \\\n    ".join(plots))
    lines += _png_epilogue("bandwidth.svg")
    return "\n".join(lines) + "\n"


def draw_charts(directory: Path, gnuplot: str) -> Tuple[List[str], Optional[str], bool]:
    """Runs the two scripts in `directory`. Returns the charts written, a note
    when some are missing, and whether that is a failure rather than gnuplot
    not being installed."""
    program = shutil.which(gnuplot)
    if program is None:
        return [], (f"charts not drawn: {gnuplot} not found; install it (Debian: apt-get install gnuplot-nox) "
                    f"and run `gnuplot roofline.gp bandwidth.gp` in the report directory"), False
    written = []
    for script in ("roofline.gp", "bandwidth.gp"):
        chart = script.replace(".gp", ".svg")
        try:
            done = subprocess.run([program, script], cwd=directory, stdin=subprocess.DEVNULL,
                                  capture_output=True, text=True, timeout=120)
            problem = None if done.returncode == 0 else f"exit status {done.returncode}: {done.stderr.strip()}"
        except (OSError, subprocess.TimeoutExpired) as failure:
            problem = str(failure)
        if problem is None and not (directory / chart).is_file():
            problem = f"it wrote no {chart}"
        if problem is not None:
            return written, f"gnuplot {script} failed ({problem}); the data and scripts are written", True
        written.append(chart)
        if (directory / script.replace(".gp", ".png")).is_file():
            written.append(script.replace(".gp", ".png"))
    return written, None, False
