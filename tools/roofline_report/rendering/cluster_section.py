"""The cluster's part of the page and of the summary: per-node ceilings
beside the aggregate roof, the outliers, and the warnings of shared CPUs
and start skew, from the cluster part of the ceilings (cluster_ceilings)."""

from typing import List, Optional, Sequence, Tuple

from .page import _table, ceilings_tables
from .svg import esc
from ..units import threads_text


def ranks_text(ranks: Sequence[int]) -> str:
    """"rank 0", "ranks 0-3", "ranks 0, 2, 4-5"."""
    spans: List[List[int]] = []
    for rank in sorted(ranks):
        if spans and rank == spans[-1][1] + 1:
            spans[-1][1] = rank
        else:
            spans.append([rank, rank])
    words = [str(a) if a == b else f"{a}-{b}" for a, b in spans]
    return ("rank " if len(ranks) == 1 else "ranks ") + ", ".join(words)


def ceiling_values(group: Optional[dict]) -> List[Tuple[str, Optional[float], str]]:
    """A group's ceilings as (name, value, unit): bandwidth per level, then
    compute per build."""
    if group is None:
        return []
    rows = [(c["level"], c["gbytes_per_s"], "GB/s") for c in group["bandwidth"]]
    rows += [(c["build"], c["gflops"], "GFLOP/s") for c in group["compute"]]
    return rows


def matching(groups: Sequence[dict], threads_per_rank: int) -> Optional[dict]:
    return next((g for g in groups if g["threads_per_rank"] == threads_per_rank), None)


def overview(cluster: dict, aggregate: dict) -> Tuple[List[str], List[List[str]]]:
    """Header and rows: each ceiling of the aggregate group, on every node
    and for the aggregate."""
    per_rank = aggregate["threads_per_rank"]
    nodes = [(n["node"], matching(n["groups"], per_rank)) for n in cluster["per_node"]]
    names = []
    for name, _, unit in ceiling_values(aggregate) + [v for _, g in nodes for v in ceiling_values(g)]:
        if (name, unit) not in names:
            names.append((name, unit))
    tables = [{(n, u): v for n, v, u in ceiling_values(g)} for _, g in nodes]
    total = {(n, u): v for n, v, u in ceiling_values(aggregate)}
    rows = []
    for key in names:
        cells = [t.get(key) for t in tables] + [total.get(key)]
        rows.append([f"{key[0]} ({key[1]})"] + [f"{v:.1f}" if v else "-" for v in cells])
    return ["ceiling"] + [f"node {name}" for name, _ in nodes] + ["aggregate"], rows


def outlier_lines(cluster: dict) -> List[str]:
    lines = []
    for o in cluster["outliers"]:
        who = f"rank {o['rank']} ({o['host']})" if o["scope"] == "rank" else f"node {o['host']}"
        lines.append(f"{who}: in {o['runs']} of {o['of_runs']} runs, kernels {', '.join(o['labels'])}")
    return lines


def warning_lines(cluster: dict) -> List[str]:
    return [f"{w['text']} (in {w['runs']} run{'s' if w['runs'] != 1 else ''}, builds {', '.join(w['builds'])})"
            for w in cluster["warnings"]]


def skew_line(cluster: dict) -> Optional[str]:
    skew = cluster.get("largest_start_skew")
    if not skew or skew.get("share_of_shortest_sample") is None:
        return None
    return (f"largest start skew between the ranks: {skew['start_skew_max_s'] * 1e6:.1f} µs, "
            f"{100 * skew['share_of_shortest_sample']:.2f} % of the shortest sample of {skew['label']} "
            f"({skew['build']}, -s {skew['n_per_rank']} per rank)")


def layout_text(cluster: dict) -> str:
    nodes = [f"{n['node']} ({ranks_text(n['ranks'])})" for n in cluster["per_node"]]
    launcher = " ".join(cluster["launcher"]) or "a launcher"
    return (f"{cluster['ranks']} rank{'s' if cluster['ranks'] != 1 else ''} on {cluster['nodes']} "
            f"node{'s' if cluster['nodes'] != 1 else ''}: {', '.join(nodes)}; launched by {launcher}")


def per_rank_text(group: dict) -> str:
    return f"{threads_text(group['threads_per_rank'])} per rank"


def section(cluster: dict) -> str:
    """The page's section of the cluster, placed before the ceilings."""
    out = ['<section id="cluster">', "<h2>Cluster: per-node ceilings and the aggregate roof</h2>",
           f"<p>{esc(layout_text(cluster))}.</p>",
           f'<p class="note">{esc(cluster["node_rule"][0].upper() + cluster["node_rule"][1:])}. '
           f'{esc(cluster["aggregate_rule"][0].upper() + cluster["aggregate_rule"][1:])}. '
           f'{esc(cluster["charts_rule"][0].upper() + cluster["charts_rule"][1:])}.</p>']
    warnings = warning_lines(cluster)
    if warnings:
        out.append('<div class="warning cluster-warnings"><strong>The MPI programs warned:</strong><ul>' +
                   "".join(f"<li>{esc(w)}</li>" for w in warnings) + "</ul></div>")
    outliers = outlier_lines(cluster)
    head = (f'<strong>Outliers</strong>, ranks and nodes whose median GB/s was below '
            f'{cluster.get("outlier_share") or 0.9:g} of the median of medians')
    if outliers:
        out.append(f'<p>{head}:</p><ul class="cluster-outliers">' +
                   "".join(f"<li>{esc(line)}</li>" for line in outliers) + "</ul>")
    else:
        out.append(f'<p class="cluster-outliers">{head}: none.</p>')
    skew = skew_line(cluster)
    if skew:
        out.append(f'<p class="note">{esc(skew[0].upper() + skew[1:])}.</p>')
    for aggregate in cluster["aggregate"]["groups"]:
        per_rank = aggregate["threads_per_rank"]
        out.append(f'<div class="t-{aggregate["threads"]}">')
        out.append(f"<h3>Ceilings by node, {esc(per_rank_text(aggregate))}</h3>")
        header, rows = overview(cluster, aggregate)
        out.append(_table(header, rows, numeric=range(1, len(header))).replace("<table>",
                                                                              '<table class="cluster-overview">', 1))
        for node in cluster["per_node"]:
            group = matching(node["groups"], per_rank)
            if group is None:
                continue
            out.append(f'<details class="cluster-node"{" open" if cluster["nodes"] <= 2 else ""}><summary>Node '
                       f'{esc(node["node"])}, {esc(ranks_text(node["ranks"]))}, {esc(per_rank_text(group))}: '
                       f'where each ceiling was measured (working sets of all the node\'s ranks together)'
                       f'</summary>{ceilings_tables(group)}</details>')
        out.append("</div>")
    out.append("</section>")
    return "\n".join(out)


def summary_lines(cluster: dict) -> List[str]:
    """The cluster's lines of the printed summary."""
    lines = [f"Cluster: {layout_text(cluster)}"]
    for aggregate in cluster["aggregate"]["groups"]:
        lines.append(f"Ceilings by node and the aggregate roof, {per_rank_text(aggregate)}:")
        header, rows = overview(cluster, aggregate)
        widths = [max(len(r[i]) for r in [header] + rows) for i in range(len(header))]
        for row in [header] + rows:
            lines.append("  " + "  ".join(c.ljust(w) if i == 0 else c.rjust(w)
                                          for i, (c, w) in enumerate(zip(row, widths))).rstrip())
    outliers = outlier_lines(cluster)
    lines.append("Outliers:" + ("" if outliers else " none"))
    lines += [f"  {line}" for line in outliers]
    for line in warning_lines(cluster):
        lines.append(f"warning: {line}")
    skew = skew_line(cluster)
    if skew:
        lines.append(skew[0].upper() + skew[1:])
    lines.append(f"The ceilings below are the aggregate's; {cluster['charts_rule']}.")
    lines.append("")
    return lines
