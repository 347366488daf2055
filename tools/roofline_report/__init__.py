"""roofline-report: sweeps the roofline programs over array sizes from
L1-resident to far beyond the last-level cache, derives the machine's
bandwidth and compute ceilings from the measurements, and writes a report;
places a user's own kernels on a saved report's roofline (place), and sets
two saved reports side by side (compare).

The modules, each depending only on those above it:

    errors, units      failures and their exit status; bytes, sizes, durations
    levels             memory levels as bands of working sets
    plan               the sweep's sizes and how long its runs take
    rounds             interleaved rounds: the robust rule, a point's document of its rounds
    ridge_fit          the roof, bandwidths and ridges fitted to the sweep, their intervals
    ceilings           the ceilings and the measurements they come from
    covered            runs that would only repeat a build's figures
    sweep_plan         where the intensity sweep runs, and where it is left out
    document           a program's statistics document, read and checked
    placement          where the runs run: the one-thread runs' CPU, the teams' OpenMP places
    process            one program run under a time limit and an output cap, in its own process group
    launcher           an MPI launcher's command line, the MPI programs, their documents
    runner             finding and running the programs
    installation       this copy's home (source tree or installed), its version, the installed programs' checks
    cluster_ceilings   under a launcher: per-node ceilings, the aggregate roof, outliers
    sweep_trace        the traced roof: the sweep's points, model and fitted ridges
    csvfile            results.csv
    svg, palette       drawing SVG and placing labels; colours and shapes
    roofline_chart     the roofline chart of one thread count
    width_chart        what vector width and fusing buy
    bandwidth_chart    bandwidth against working set, as small panels
    sweep_chart        the traced roof, a panel per build
    page               index.html
    cluster_section    the cluster's section of the page and of the summary
    out_folder         --out: the lock, the checks before the sweep, the swap
    report             the report's files and the summary
    repeat             --repeat: how far reports made one after the other agree

place and compare, which read saved reports and run no program:

    points             a points file: the kernels of the user's own code
    saved_report       a report folder read back: its ceilings as figures
    place              a point's bound, binding ceiling, fraction, headroom
    compare            two reports' ceilings side by side, and their noise
    placed_chart       a saved report's roofline with points or a second roof
    place_page         place's index.html
    compare_page       compare's index.html
    subcommands        the command lines of place and compare

    cli                the command line (imported by nothing but the launcher)
"""
