# The report tool, tools/roofline-report (the package tools/roofline_report),
# under unittest, one test per module with logic of its own, all on the small
# hand-made statistics documents of tests/report_fixture.py:
#
#   report_levels      memory levels and working sets
#   report_plan        --sizes and the planned sweeps
#   report_ceilings    ceilings, their evidence, the summary, roofline markers
#   report_sweep       the intensity sweep: its size per band, the runs and
#                      sweeps left out, the traced points and ridges
#   report_csv         results.csv
#   report_charts      the charts and the page read back as XML: ceilings at
#                      their heights with their labels, points at their
#                      measurements, points below the range marked, labels
#                      apart, nothing referred to outside the report
#   report_browser     the page of each fixture report in headless chromium:
#                      no console errors, points inside their frames, labels
#                      apart and inside as laid out, hover details, build and
#                      thread checkboxes, the standalone SVGs in an <img>;
#                      skipped without chromium, failed without it in CI
#   report_end_to_end  the tool run as a user runs it: a quick sweep of two of
#                      this build's programs with one thread and all cores,
#                      stand-in programs that fail or lack an instruction set,
#                      and a table of bad command lines
#   report_faults      stand-in programs whose output is bad or that hang, a
#                      signal at each step of the final swap, runs on one
#                      --out at once, leftovers of killed runs, an --out that
#                      cannot take a report (a mount point, a read-only or
#                      full tmpfs: skipped where nothing can be mounted),
#                      standard output that cannot be written; each with its
#                      exit status, its message and the previous report kept
#
foreach(module levels plan ceilings sweep csv charts browser faults)
    add_test(NAME report_${module}
        COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/report_${module}_test.py)
    set_tests_properties(report_${module} PROPERTIES LABELS report)
endforeach()
add_test(NAME report_end_to_end
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/report_end_to_end_test.py
            --bin-dir $<TARGET_FILE_DIR:roofline_avx>)
set_tests_properties(report_end_to_end PROPERTIES LABELS report)
