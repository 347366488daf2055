"""The report folder's files, what --out may be, and the summary."""

import json
import os
from pathlib import Path
from typing import List, Optional, Sequence, Tuple

from .analysis.ceilings import derive_ceilings, kernels_of, ridge_bandwidth
from .formats.document import COMPUTE_BOUND, MEMORY_BOUND
from .analysis import intensity_trace
from .rendering import bandwidth_chart, cluster_section, intensity_chart, page, roofline_chart, width_chart
from .analysis.cluster_ceilings import aggregate_views
from .analysis.covered import left_out_lines
from .formats.csvfile import cache_summary, results_csv
from .errors import UsageError
from .output.out_folder import RESULTS_MARKER, Marker, not_a_report
from .running.placement import placement_text
from .analysis.rounds import clocks_text, merge_rounds, spread_text, unsettled, unsettled_text
from .analysis.levels import CLEAR_OF_LEVEL_BELOW, FILL_OF_LEVEL
from .formats.saved_report import CEILINGS_VERSION
from .rendering.svg import stack
from .rendering.text_table import text_table
from .units import duration_text, format_bytes, threads_text

# Files a report directory holds. An existing --out holding anything else is
# not a report, and is never replaced.
REPORT_FILES = frozenset({
    "index.html", "results.json", "results.csv", "ceilings.json", "roofline.svg", "bandwidth.svg", "sweep.svg",
    # Written by earlier versions, which drew the charts with gnuplot.
    "roofline.gp", "bandwidth.gp", "roofline.png", "bandwidth.png",
})


# What a report takes on disk, for the free-space check before the sweep:
# a fixed part (the page's styles, the charts' frames) and a part per run
# (its document in results.json, five rows of results.csv, its points in
# the charts and again in the page). Reports of 10 and of 100 runs of this
# build's programs, two thread counts, took 290 KiB and 1294 KiB: about
# 180 KiB and 11.2 KiB a run. Twice that leaves room for longer machine
# names and cache lists.
REPORT_FIXED_BYTES = 360 * 1024
REPORT_BYTES_PER_RUN = 23 * 1024


def report_bytes(runs: int) -> int:
    """About how many bytes a report of `runs` runs takes on disk."""
    return REPORT_FIXED_BYTES + REPORT_BYTES_PER_RUN * runs


def write_report(directory: Path, raw_docs: Sequence[str], docs: Sequence[dict], sweep: dict,
                 date: str, cluster: Optional[dict] = None) -> Tuple[List[dict], List[str]]:
    """Writes every file of the report into `directory`. Returns the ceiling
    groups and the files written. With the cluster part of the ceilings
    (runs of the MPI programs), everything but results.json and the
    cluster's own section shows the aggregate rows."""
    if cluster is not None:
        docs = aggregate_views(docs)
    runs = docs
    # The ceilings, charts and page read one document per point, its
    # figures from its rounds (rounds.py); results.json and results.csv
    # hold every run of every round.
    docs = merge_rounds(runs, sweep.get("builds") or ())
    groups = derive_ceilings(docs)
    left_out = (sweep.get("intensity_sweep") or {}).get("left_out")
    for group in groups:
        group["intensity_sweep"] = intensity_trace.trace(docs, group, left_out)
        mine = [d for d in docs if d["run"]["threads"] == group["threads"]]
        group["unsettled"] = unsettled(mine)
        group["unsettled_note"] = unsettled_text(mine)
    (directory / "results.json").write_text("[\n" + ",\n".join(text.strip() for text in raw_docs) + "\n]\n")
    (directory / "results.csv").write_text(results_csv(runs))
    machine = docs[0]["machine"]
    ceilings = {
        "machine": {"cpu_model": machine["cpu_model"], "logical_cpus": machine["logical_cpus"],
                    "caches": machine["caches"]},
        "date": date,
        "version": docs[0]["version"],
        "ceilings_version": CEILINGS_VERSION,
        "sweep": sweep,
        "memory_bound_kernels": kernels_of(docs, MEMORY_BOUND),
        "compute_bound_kernels": kernels_of(docs, COMPUTE_BOUND),
        "bandwidth_rule": "best gbytes_per_s_best of the memory-bound kernels over the runs whose working set "
                          f"(all arrays the kernel touches) fills at most {100 * FILL_OF_LEVEL:g} % of the level "
                          f"and is more than {CLEAR_OF_LEVEL_BELOW} times what the level below holds; a working "
                          f"set between two bands counts for no level, and a cache whose {100 * FILL_OF_LEVEL:g} % "
                          f"is no more than {CLEAR_OF_LEVEL_BELOW} times the level below has an empty band and no "
                          "ceiling",
        "groups": groups,
    }
    if cluster is not None:
        ceilings["cluster"] = cluster
    (directory / "ceilings.json").write_text(json.dumps(ceilings, indent=1) + "\n")
    builds = list(dict.fromkeys(d["profile"]["name"] for d in docs))
    who = f"{machine['cpu_model']}, measured {date}"
    rooflines = [roofline_chart.draw(docs, g, builds, f"Roofline, {threads_text(g['threads'])}: {who}")
                 for g in groups]
    bandwidths = [bandwidth_chart.draw(docs, g, builds, f"Bandwidth against working set, "
                                                        f"{threads_text(g['threads'])}: {who}") for g in groups]
    width = width_chart.draw(docs, builds, "What vector width and fusing buy: the compute-bound kernels, "
                                           "1 thread, L1-sized working set")
    traced = [c for c in (intensity_chart.draw(g["intensity_sweep"], g["threads"], builds,
                                           f"Traced roof, {threads_text(g['threads'])}: {who}") for g in groups) if c]
    (directory / "roofline.svg").write_text(stack(rooflines, f"Roofline: {who}"))
    (directory / "bandwidth.svg").write_text(stack(bandwidths, f"Bandwidth against working set: {who}"))
    if traced:
        (directory / "sweep.svg").write_text(stack(traced, f"Traced roof: {who}"))
    below = sum(c.below for c in rooflines)
    html = page.page(docs, groups, sweep, date, builds,
                     [c.markup(False, "Roofline", f"t-{g['threads']}") for c, g in zip(rooflines, groups)],
                     width.markup(False, "What vector width and fusing buy") if width else None,
                     [c.markup(False, "Bandwidth", f"t-{g['threads']}") for c, g in zip(bandwidths, groups)],
                     below, [c.markup(False, "Traced roof", c.group_class) for c in traced],
                     cluster_section.section(cluster) if cluster is not None else None)
    (directory / "index.html").write_text(html)
    files = ["index.html", "results.json", "results.csv", "ceilings.json", "roofline.svg", "bandwidth.svg"]
    files += ["sweep.svg"] if traced else []
    return groups, files


def points_text(sweep: dict) -> str:
    """" of 126 points in 3 rounds", or nothing without rounds."""
    rounds = sweep.get("rounds")
    if not rounds:
        return ""
    return f" of {rounds['points']} points in {rounds['rounds_run']} round{'s' if rounds['rounds_run'] != 1 else ''}"


def summary(groups: Sequence[dict], machine: dict, out: Path, files: Sequence[str], sweep: dict,
            cluster: Optional[dict] = None) -> str:
    lines = [f"roofline report: {machine['cpu_model']}, {machine['logical_cpus']} logical CPUs; "
             f"caches: {cache_summary(machine['caches'])}",
             f"{sweep['runs']} runs{points_text(sweep)}: builds {', '.join(sweep['builds'])}; {len(sweep['sizes_n'])} sizes from "
             f"{format_bytes(8 * sweep['sizes_n'][0])} to {format_bytes(8 * sweep['sizes_n'][-1])} per array; "
             f"threads {' and '.join(str(t) for t in sweep['threads'])}{' per rank' if sweep.get('launcher') else ''}; "
             f"{duration_text(sweep['seconds'])}",
             f"placement: {placement_text(sweep.get('placement'))}",
             ""]
    if cluster is not None:
        lines += cluster_section.summary_lines(cluster)
    for group in groups:
        who = threads_text(group["threads"])
        if group.get("clocks_ghz"):
            lines.append(f"Clock, {who}: {clocks_text(group['clocks_ghz'])}, each build's median under load; the "
                         f"figures of each core's own caches and of compute-bound kernels within the caches are at "
                         f"these")
        lines.append(f"Bandwidth ceilings, {who} (best GB/s of {', '.join(group['bandwidth_kernels'])}):")
        if not group["levels_known"]:
            lines.append("  cache levels unknown: the programs reported no cache sizes; "
                         "no per-level ceiling, only the best of all sizes")
        rows = [["level", "working sets", "GB/s", "spread", "build", "kernel", "at working set", "per array"]]
        for level, ceiling in zip(group["levels"] or [None] * len(group["bandwidth"]), group["bandwidth"]):
            band = "all sizes" if level is None else "none (band empty)" if level["band_empty"] else (
                f"up to {format_bytes(level['up_to_bytes'])}" if level["above_bytes"] == 0 else
                f"above {format_bytes(level['above_bytes'])}" if level["up_to_bytes"] is None else
                f"{format_bytes(level['above_bytes'])} to {format_bytes(level['up_to_bytes'])}")
            e = ceiling["evidence"]
            if ceiling.get("band_empty"):
                rows.append([ceiling["level"], band, "-", "", "", "no ceiling, see below", "", ""])
            elif e is None:
                rows.append([ceiling["level"], band, "-", "", "", "no size measured in this band", "", ""])
            else:
                rows.append([ceiling["level"], band, f"{ceiling['gbytes_per_s']:.1f}",
                             spread_text(ceiling.get("spread")), e["build"], e["label"],
                             format_bytes(e["working_set_bytes"]), format_bytes(e["bytes_per_array"])])
        lines += text_table(rows, right=(2,)) if len(rows) > 1 else ["  no memory-bound kernel was measured"]
        for ceiling in group["bandwidth"]:
            if ceiling.get("note") and (ceiling["evidence"] or ceiling.get("band_empty")):
                lines.append(f"  {ceiling['level']}: {ceiling['note']}")
        lines.append(f"Compute ceilings, {who} ({group['compute_rule']}):")
        against = ridge_bandwidth(group)
        ridge_name = "ridge (DRAM)" if group["levels_known"] else "ridge (best bandwidth)"
        rows = [["build", "GFLOP/s", "spread", "kernel", "at working set", ridge_name]]
        for ceiling in group["compute"]:
            e = ceiling["evidence"]
            ridge = f"{ceiling['gflops'] / against['gbytes_per_s']:.2f} FLOP/B" if against else "-"
            rows.append([ceiling["build"], f"{ceiling['gflops']:.1f}", spread_text(ceiling.get("spread")), e["label"],
                         format_bytes(e["working_set_bytes"]), ridge])
        lines += text_table(rows, right=(1,)) if len(rows) > 1 else ["  no cache-resident compute-bound run"]
        for ceiling in group["compute"]:
            if ceiling.get("machine_roof"):
                lines.append(f"  the machine's roof: {ceiling['build']}, {ceiling['gflops']:.1f} GFLOP/s")
        traced = intensity_trace.summary_rows(group)
        if traced:
            table = [row for row in traced[1:] if len(row) > 1]
            lines += traced[0] + text_table(table, right=(1,)) + [f"  {row[0]}" for row in traced[1:] if len(row) == 1]
        if group.get("unsettled_note"):
            lines.append(f"  {group['unsettled_note']}")
        elif group.get("noisy_results"):
            lines.append(f"  {group['noisy_results']} of {group['results']} results noisy")
        lines.append("")
    rounds = sweep.get("rounds")
    if rounds:
        lines.append(f"rounds: {rounds['rounds_run']} ({', '.join(str(n) for n in rounds['runs_per_round'])} runs); "
                     f"{rounds['points_settled']} of {rounds['points']} points settled")

    lines += [f"not run: {line}" for line in left_out_lines(sweep.get("runs_left_out") or [])]
    for build, reason in (sweep.get("skipped_builds") or {}).items():
        lines.append(f"skipped the {build} build: {reason}")
    lines.append(f"written to {out}/: {', '.join(files)}; open {out}/index.html")
    return "\n".join(lines) + "\n"


def checked_out(out: Path, files: frozenset = REPORT_FILES, marker: Marker = RESULTS_MARKER) -> Path:
    """--out as an absolute path (the folder a symbolic link to a folder
    points to: the report replaces that folder, the link stays), checked by
    check_out."""
    out = out.absolute()
    try:
        if out.is_symlink() and out.is_dir():
            out = Path(os.path.realpath(out))
    except OSError as failure:
        # A path too long, or a loop of links.
        raise UsageError(f"--out {out}: {failure.strerror}")
    check_out(out, files, marker)
    return out


def check_out(out: Path, files: frozenset = REPORT_FILES, marker: Marker = RESULTS_MARKER):
    """Refuses an --out that is a file, a directory that is not a report
    (not_a_report; of `files` and `marker`, for place and compare), the
    current folder or one holding it, or a path whose last part is "..",
    which names no folder of its own."""
    if out.name == "..":
        raise UsageError(f"--out {out}: ends in \"..\"; give the folder by its own name, "
                         f"e.g. --out {os.path.realpath(out)}")
    try:
        here = Path(os.path.realpath(os.getcwd()))
    except OSError:
        here = None
    real = Path(os.path.realpath(out))
    if here is not None and real in (here, *here.parents):
        what = "the current folder" if real == here else "a folder holding the current folder"
        raise UsageError(f"--out {out}: is {what}, which the report would replace; give a folder of its own, "
                         f"e.g. --out {out / 'roofline-report'}")
    try:
        above = next((p for p in out.parents if p.exists()), None)
        if above is not None and not above.is_dir():
            raise UsageError(f"--out {out}: {above} is a file, not a directory")
        if out.is_symlink() and not out.exists():
            raise UsageError(f"--out {out}: a dangling symbolic link")
    except OSError as failure:
        raise UsageError(f"--out {out}: {failure.strerror}")
    problem = not_a_report(out, files, marker)
    if problem:
        raise UsageError(f"--out {out}: {problem}")
