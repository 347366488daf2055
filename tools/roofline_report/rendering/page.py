"""index.html: the whole report as one page, its styles and charts inline,
with no script and no reference to anything outside the report folder.
Checkboxes hide and show each build and thread count through CSS alone."""

import os
from typing import List, Optional, Sequence

from ..analysis.covered import left_out_lines
from ..formats.csvfile import cache_summary
from ..analysis.levels import working_set_bytes
from .palette import build_colour, css_name
from ..running.placement import placement_text, ran_on
from ..analysis.rounds import RULE as ROUNDS_RULE, at_clocks, clocks_text, spread_text
from .svg import esc
from ..analysis.ridge_fit import FIT_RULE
from ..analysis.intensity_trace import summary_rows
from ..units import duration_text, format_bytes, threads_text

STYLE = """
body { font-family: sans-serif; margin: 0 auto; max-width: 1000px; padding: 12px 20px 40px; color: #222;
       background: #fff; line-height: 1.4; }
h1 { font-size: 1.5em; margin: 0.3em 0; }
h2 { font-size: 1.2em; margin: 1.6em 0 0.4em; border-bottom: 1px solid #ccc; }
table { border-collapse: collapse; margin: 0.4em 0 1em; font-size: 0.9em; }
th, td { border: 1px solid #d0d0d0; padding: 2px 7px; text-align: left; }
td.num { text-align: right; font-variant-numeric: tabular-nums; }
dl.facts { display: grid; grid-template-columns: max-content auto; gap: 2px 14px; margin: 0.5em 0; }
dl.facts dt { font-weight: bold; }
dl.facts dd { margin: 0; }
.warning { border: 2px solid #c00000; background: #fff4f4; padding: 6px 12px; margin: 10px 0; }
.warning ul { margin: 4px 0; padding-left: 20px; }
.noisy-cell { color: #c00000; font-weight: bold; }
.toggle-bar { display: inline-block; margin: 4px 10px 4px 0; }
input.toggle { margin: 0 3px 0 10px; vertical-align: middle; }
label.toggle { vertical-align: middle; }
.swatch { display: inline-block; width: 10px; height: 10px; margin-right: 3px; }
svg { display: block; max-width: 100%; height: auto; margin: 6px 0; }
details summary { cursor: pointer; }
.note { color: #444; font-size: 0.9em; }
"""


def _table(header: Sequence[str], rows: Sequence[Sequence[str]], numeric: Sequence[int] = ()) -> str:
    head = "".join(f"<th>{esc(h)}</th>" for h in header)
    body = []
    for row in rows:
        cells = []
        for i, cell in enumerate(row):
            if isinstance(cell, tuple):  # (text, class)
                cells.append(f'<td class="{cell[1]}">{esc(cell[0])}</td>')
            else:
                cells.append(f'<td{" class=num" if i in numeric else ""}>{esc(cell)}</td>'.replace(
                    "class=num", 'class="num"'))
        body.append("<tr>" + "".join(cells) + "</tr>")
    return f"<table><thead><tr>{head}</tr></thead><tbody>" + "".join(body) + "</tbody></table>"


def _band(level: Optional[dict]) -> str:
    if level is None:
        return "all sizes"
    if level["band_empty"]:
        return "none (band empty)"
    if level["above_bytes"] == 0:
        return f"up to {format_bytes(level['up_to_bytes'])}"
    if level["up_to_bytes"] is None:
        return f"above {format_bytes(level['above_bytes'])}"
    return f"{format_bytes(level['above_bytes'])} to {format_bytes(level['up_to_bytes'])}"


def _noisy(flag) -> tuple:
    return ("noisy", "noisy-cell") if flag else ("", "")


def ceilings_tables(group: dict) -> str:
    who = threads_text(group["threads"])
    parts = [f"<h3>Bandwidth, {esc(who)}</h3>"]
    if not group["levels_known"]:
        parts.append('<p class="note">Cache levels unknown: the programs reported no cache sizes, so there is '
                     'no ceiling per level, only the best bandwidth of all sizes.</p>')
    rows = []
    levels = group["levels"] or [None] * len(group["bandwidth"])
    for level, ceiling in zip(levels, group["bandwidth"]):
        e = ceiling["evidence"]
        if e is None:
            rows.append([ceiling["level"], _band(level), "-", "", "", ceiling.get("note", ""), "", "", ""])
        else:
            rows.append([ceiling["level"], _band(level), f"{ceiling['gbytes_per_s']:.1f}",
                         spread_text(ceiling.get("spread")), e["build"], e["label"],
                         format_bytes(e["working_set_bytes"]), format_bytes(e["bytes_per_array"]),
                         _noisy(e.get("noisy"))])
    parts.append(_table(["level", "working sets", "GB/s", "spread (rounds)", "set by build", "kernel",
                         "at working set", "per array", "evidence"], rows, numeric=(2, 3)))
    notes = [f"{c['level']}: {c['note']}" for c in group["bandwidth"] if c.get("note") and c["evidence"]]
    if notes:
        parts.append('<p class="note">' + "<br>".join(esc(n) for n in notes) + "</p>")
    parts.append(f"<h3>Compute, {esc(who)}</h3>")
    rates = {b["level"]: b["gbytes_per_s"] for b in group["bandwidth"] if b["gbytes_per_s"]}
    against = [l for l in ("L1", "DRAM") if l in rates] or list(rates)[:1]
    rows = []
    for ceiling in group["compute"]:
        e = ceiling["evidence"]
        per_cycle = e.get("flops_per_cycle")
        rows.append([ceiling["build"] + (" (the machine’s roof)" if ceiling.get("machine_roof") else ""),
                     f"{ceiling['gflops']:.1f}", spread_text(ceiling.get("spread")),
                     f"{per_cycle:.2f}" if per_cycle else "-", e["label"],
                     format_bytes(e["working_set_bytes"])] +
                    [f"{ceiling['gflops'] / rates[l]:.3g}" for l in against] + [_noisy(e.get("noisy"))])
    parts.append(_table(["build", "GFLOP/s", "spread (rounds)", "FLOP/cycle", "kernel", "at working set"] +
                        [f"ridge against {l} (FLOP/B)" for l in against] + ["evidence"], rows,
                        numeric=(1, 2, 3, 6, 7)))
    parts.append(f'<p class="note">{esc(group["compute_rule"])}.</p>')
    return "\n".join(parts)


def team_table(one: dict, team: dict) -> str:
    """One thread against the whole team, level by level and build by build."""
    n = team["threads"]
    solo = {c["level"]: c["gbytes_per_s"] for c in one["bandwidth"]}
    rows = []
    for ceiling in team["bandwidth"]:
        alone, together = solo.get(ceiling["level"]), ceiling["gbytes_per_s"]
        if alone and together:
            rows.append([ceiling["level"], f"{alone:.1f}", f"{together:.1f}", f"{together / n:.1f}",
                         f"{together / alone:.1f}"])
    solo = {c["build"]: c["gflops"] for c in one["compute"]}
    for ceiling in team["compute"]:
        alone = solo.get(ceiling["build"])
        if alone:
            rows.append([f"{ceiling['build']} (GFLOP/s)", f"{alone:.1f}", f"{ceiling['gflops']:.1f}",
                         f"{ceiling['gflops'] / n:.1f}", f"{ceiling['gflops'] / alone:.1f}"])
    return (f"<h3>One thread against {esc(threads_text(n))}</h3>" +
            _table(["ceiling (GB/s unless said)", "1 thread", f"{n} threads", "per thread", "team / one"], rows,
                   numeric=(1, 2, 3, 4)))


# How statistics mode times a team (its held-up rule: src/stats/held_up.h).
TEAM_SAMPLE_RULE = ("A team's figures are the bytes and FLOPs of all its threads over one time, from the first "
                    "thread's start, once the whole team has started, to the last thread's finish: a thread that "
                    "lags slows the team's figure, as it slows a program that waits for all its threads. A sample "
                    "in which one thread finished far behind its own best was taken again.")


def _warnings(docs: Sequence[dict], groups: Sequence[dict], sweep: dict, below: int) -> List[str]:
    warnings = []
    cpus = os.cpu_count() or 1
    for when, key in (("at the start", "load_average_before"), ("at the end", "load_average_after")):
        load = sweep.get(key)
        if load is not None and load >= 0.5 * cpus:
            warnings.append(f"The machine was busy {when} (load average {load:.1f} on {cpus} CPUs): rates are low "
                            f"and uneven, and a team of threads waits for descheduled members.")
    for group in groups:
        if group.get("unsettled_note"):
            warnings.append(f"{threads_text(group['threads'])}: {group['unsettled_note']}.")
        elif group.get("noisy_results"):
            warnings.append(f"{threads_text(group['threads'])}: {group['noisy_results']} of {group['results']} "
                            f"results are noisy.")
    for build, reason in (sweep.get("skipped_builds") or {}).items():
        warnings.append(f"The {build} build was skipped: {reason}")
    held = sum(r.get("held_up_retaken") or 0 for d in docs for r in d["results"])
    if held:
        warnings.append(f"{held} samples were taken again because one thread was held up.")
    if below:
        warnings.append(f"{below} roofline point{'s' if below != 1 else ''} lay below the chart's range, "
                        f"implausibly slow for their kernel; they are drawn at the lower edge.")
    return warnings


def _clock_text(docs: Sequence[dict]) -> str:
    machine = docs[0]["machine"]
    plain = machine.get("clock_ghz")
    text = f"{plain:.2f} GHz (one thread)" if isinstance(plain, (int, float)) else "not measured"
    loaded = {}
    for doc in docs:
        # A point's document is its first round's; its results' rounds
        # hold every round's clock.
        clocks = [doc["run"].get("clock_ghz_loaded")]
        clocks += [c for r in doc["results"] for c in (r.get("rounds") or {}).get("clock_ghz") or ()]
        clocks = [c for c in clocks if isinstance(c, (int, float))]
        if clocks:
            loaded.setdefault((doc["profile"]["name"], doc["run"]["threads"]), []).extend(clocks)
    if loaded:
        parts = [f"{b} {min(v):.2f}–{max(v):.2f}" if max(v) - min(v) >= 0.005 else f"{b} {v[0]:.2f}"
                 for (b, t), v in loaded.items() if t == 1]
        text += "; under each build's load, one thread: " + ", ".join(parts) + " GHz"
    # The figures that follow the clock are at each build's clock in this
    # report (rounds.py).
    for threads in sorted({d["run"]["threads"] for d in docs}):
        clocks = at_clocks([d for d in docs if d["run"]["threads"] == threads])
        if clocks:
            text += (f"; {threads_text(threads)}: the figures of each core's own caches and of compute-bound "
                     f"kernels within the caches are at each build's median clock under load, {clocks_text(clocks)}")
    return text


def version_text(docs: Sequence[dict], sweep: dict) -> str:
    """The tool's version and the programs' versions, for the page's facts."""
    programs = ", ".join(f"roofline {v}" for v in dict.fromkeys(d["version"] for d in docs))
    return f"roofline-report {sweep.get('report_version', 'unknown')}; programs: {programs}"


def page(docs: Sequence[dict], groups: Sequence[dict], sweep: dict, date: str, builds: Sequence[str],
         roofline_svgs: Sequence[str], width_svg: Optional[str], bandwidth_svgs: Sequence[str], below: int,
         sweep_svgs: Sequence[str] = (), cluster_html: Optional[str] = None) -> str:
    machine = docs[0]["machine"]
    threads = [g["threads"] for g in groups]
    load = " → ".join(f"{sweep.get(k):.2f}" if sweep.get(k) is not None else "unknown"
                      for k in ("load_average_before", "load_average_after"))
    facts = [("Processor", f"{machine['cpu_model']}, {machine['logical_cpus']} logical CPUs"),
             ("Caches", cache_summary(machine["caches"])),
             ("Clock", _clock_text(docs)),
             ("Date", date),
             ("Command", sweep.get("command", "")),
             ("Version", version_text(docs, sweep)),
             ("Duration", f"{duration_text(sweep.get('seconds', 0))}, {sweep.get('runs', len(docs))} runs of "
                          f"builds {', '.join(sweep.get('builds', builds))}"),
             ("Load average", f"{load} (one minute, at start and end)"),
             ("Placement", placement_text(sweep.get("placement")))]
    facts += [("Not run", line) for line in left_out_lines(sweep.get("runs_left_out") or [])]
    out = ["<!DOCTYPE html>", '<html lang="en">', "<head>", '<meta charset="utf-8">',
           f"<title>Roofline report: {esc(machine['cpu_model'])}, {esc(date)}</title>",
           "<style>" + STYLE + _toggle_style(builds, threads) + "</style>", "</head>", "<body>", "<header>",
           f"<h1>Roofline report: {esc(machine['cpu_model'])}</h1>", '<dl class="facts">']
    out += [f"<dt>{esc(k)}</dt><dd>{esc(v)}</dd>" for k, v in facts]
    out.append("</dl>")
    warnings = _warnings(docs, groups, sweep, below)
    if warnings:
        out.append('<div class="warning"><strong>These figures deserve doubt:</strong><ul>' +
                   "".join(f"<li>{esc(w)}</li>" for w in warnings) + "</ul></div>")
    out.append("</header>")
    # The checkboxes are the page's direct children before <main>, so that
    # CSS can reach what they control as their later siblings' contents.
    out.append('<span class="toggle-bar">Show builds:</span>')
    for build in builds:
        name = css_name(build)
        out.append(f'<input type="checkbox" class="toggle" id="show-b-{name}" checked>'
                   f'<label class="toggle" for="show-b-{name}"><span class="swatch" '
                   f'style="background:{build_colour(build, builds)}"></span>{esc(build)}</label>')
    if len(threads) > 1:
        out.append('<span class="toggle-bar">threads:</span>')
        for count in threads:
            out.append(f'<input type="checkbox" class="toggle" id="show-t-{count}" checked>'
                       f'<label class="toggle" for="show-t-{count}">{esc(threads_text(count))}</label>')
    out.append("<main>")
    if cluster_html:
        out.append(cluster_html)
    out.append("<h2>Ceilings</h2>")
    if cluster_html:
        out.append('<p class="note">Of the aggregate: all ranks together, their threads counted as one team.</p>')
    for group in groups:
        out.append(f'<div class="t-{group["threads"]}">' + ceilings_tables(group) + "</div>")
    if len(groups) > 1:
        out.append(team_table(groups[0], groups[-1]))
    if any(t > 1 for t in threads):
        out.append(f'<p class="note">{esc(TEAM_SAMPLE_RULE)}</p>')
    out.append("<h2>Roofline</h2>")
    out.append('<p class="note">A kernel runs no faster than the lowest line above its intensity. Each point is a '
               "kernel's best sample at an L1-sized (filled) or DRAM-sized (open) working set; points of one "
               "intensity are spread sideways by build, their true intensity is in their details (hover).</p>")
    out += roofline_svgs
    out += sweep_section(groups, sweep_svgs)
    if width_svg:
        out.append("<h2>What vector width and fusing buy</h2>")
        out.append(width_svg)
    out.append("<h2>Bandwidth against working set</h2>")
    out += bandwidth_svgs
    out.append("<h2>Raw data</h2>")
    out.append('<p><a href="results.json">results.json</a> (every run as the program wrote it), '
               '<a href="results.csv">results.csv</a> (one row per kernel of each run), '
               '<a href="ceilings.json">ceilings.json</a> (the ceilings and their evidence).</p>')
    rows = []
    for doc in docs:
        for r in doc["results"]:
            rounds = r.get("rounds") or {}
            rows.append([doc["profile"]["name"], str(doc["run"]["threads"]), str(doc["run"]["n"]), r["label"],
                         format_bytes(working_set_bytes(doc, r)), f"{r.get('gbytes_per_s_best') or 0:.4g}",
                         f"{r.get('gflops_best') or 0:.4g}", spread_text(r.get("spread")),
                         f"{len(rounds.get('kept', []))} of {len(rounds.get('gflops_best', []))}" if rounds else "1",
                         f"{100 * (r.get('cv') or 0):.1f}", str(r.get("calls_per_sample")), ran_on(doc),
                         _noisy(r.get("noisy"))])
    out.append(f"<details><summary>All {len(rows)} results</summary>" +
               '<p class="note">Each figure comes from its rounds: ' + esc(ROUNDS_RULE) + ".</p>" +
               _table(["build", "threads", "n", "kernel", "working set", "GB/s", "GFLOP/s", "± % (rounds)",
                       "rounds agreeing", "CV % (one round)", "calls per sample", "ran on", "noisy"], rows,
                      numeric=(1, 2, 5, 6, 7, 9, 10)) + "</details>")
    out += ["</main>", "</body>", "</html>"]
    return "\n".join(out) + "\n"


def sweep_section(groups: Sequence[dict], svgs: Sequence[str]) -> List[str]:
    """The traced roof: the intensity sweep's charts and a table of each
    level's fitted ridge per build; a note when the sweep was not run."""
    out = ['<h2 id="traced-roof">Traced roof: the intensity sweep</h2>']
    if not svgs:
        out.append('<p class="note">The intensity sweep was not run (--no-sweep, or no size fell in a '
                   "memory level's band).</p>")
        return out
    out.append('<p class="note">The sweep kernels do 2 to 256 FLOPs per element in place on one array (8 bytes '
               "read and 8 written per element), run at two sizes in each memory level's band where the plan "
               "has two. Each solid line is one level's points at its first size, the dashed line beside it "
               "what the measured ceilings predict, min(roof, bandwidth × intensity). The roof and each "
               "level's bandwidth are fitted to the points of every size, "
               + esc(FIT_RULE) + "; a level's ridge is the fitted roof over its fitted bandwidth.</p>")
    for group in groups:
        rows = summary_rows(group)
        if rows:
            table = [row for row in rows[1:] if len(row) > 1]
            notes = "".join(f'<p class="note">{esc(row[0])}</p>' for row in rows[1:] if len(row) == 1)
            out.append(f'<div class="t-{group["threads"]}"><h3>Ridges, {esc(threads_text(group["threads"]))}</h3>' +
                       _table(table[0], table[1:], numeric=tuple(range(1, len(table[0])))) + notes + "</div>")
    out += svgs
    return out


def _toggle_style(builds: Sequence[str], threads: Sequence[int]) -> str:
    rules = [f"#show-b-{css_name(b)}:not(:checked) ~ main .b-{css_name(b)} {{ display: none; }}" for b in builds]
    rules += [f"#show-t-{t}:not(:checked) ~ main .t-{t} {{ display: none; }}" for t in threads]
    return "\n".join(rules) + "\n"

