"""roofline-report: sweeps the roofline programs over array sizes from
L1-resident to far beyond the last-level cache, derives the machine's
bandwidth and compute ceilings from the measurements, and writes a report;
places a user's own kernels on a saved report's roofline (place), and sets
two saved reports side by side (compare).

The size sweep runs each kernel at every planned array size; the intensity
sweep (its modules named intensity_*) rides on some of those runs with
kernels of many intensities, to trace the roof.

The sub-packages and modules, each depending only on those above it:

    errors, units        failures and their exit status; bytes, sizes, durations

    formats/             the files the tool reads and writes, as data
      kernel_list        the files the build writes beside the programs: where, one reader, the kernels' table
      document           a program's statistics document, read and checked; what bounds a kernel
      csvfile            results.csv: the programs' own CSV columns
      points             a points file: the kernels of the user's own code
      saved_report       a report folder read back: its ceilings as figures

    analysis/            what turns documents into figures
      levels             memory levels as bands of working sets
      rounds             interleaved rounds: the robust rule, a point's document of its rounds
      ridge_fit          the roof, bandwidths and ridges fitted to the intensity sweep, their intervals
      ceilings           the ceilings and the measurements they come from
      covered            runs that would only repeat a build's figures
      cluster_ceilings   under a launcher: per-node ceilings, the aggregate roof, outliers
      intensity_plan     where the intensity sweep runs, and where it is left out
      intensity_trace    the traced roof: the intensity sweep's points, model and fitted ridges
      place              a point's bound, binding ceiling, fraction, headroom
      compare            two reports' ceilings side by side, and their noise
      repeat             --repeat: how far reports made one after the other agree

    running/             what runs the programs
      placement          where the runs run: the one-thread runs' CPU, the teams' OpenMP places
      process            one program run under a time limit and an output cap, in its own process group
      plan               the size sweep's sizes and how long its runs take
      launcher           an MPI launcher's command line, the MPI programs, their documents
      runner             finding the programs and running the size sweep in rounds
      installation       this copy's home (source tree or installed), its version, the installed programs' checks

    rendering/           what draws the figures and writes the text
      svg, palette       drawing SVG and placing labels; colours and shapes
      text_table         the terminal's tables
      roofline_chart     the roofline chart of one thread count
      width_chart        what vector width and fusing buy
      bandwidth_chart    bandwidth against working set, as small panels
      intensity_chart    the traced roof, a panel per build
      page               index.html
      cluster_section    the cluster's section of the page and of the summary
      placed_chart       a saved report's roofline with points or a second roof
      place_text         place's table and what it prints
      place_page         place's index.html
      compare_text       compare's table and what it prints
      compare_page       compare's index.html

    output/              the report folder on disk
      read_back          a written file read back, parsed as its kind (SVG, HTML, JSON, CSV)
      out_folder         --out: the lock, the checks before the sweep, the swap

    report               the report's files and the summary
    subcommands          the command lines of place and compare
    cli                  the command line (imported by nothing but the launcher)
"""
