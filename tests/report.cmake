# The report tool, tools/roofline-report (the package tools/roofline_report),
# under unittest, one test per module with logic of its own, all on the small
# hand-made statistics documents of tests/report_fixture.py:
#
#   report_levels      memory levels and working sets
#   report_plan        --sizes and the planned sweeps
#   report_ceilings    ceilings, their evidence, the summary, roofline markers
#   report_sweep       the intensity sweep: its size per band, the runs and
#                      sweeps left out, the traced points, the ridge fit as a
#                      table of synthetic sweeps (clean, 10 % noise, a missing
#                      level, a point above the roof) and its intervals
#   report_rounds      the robust rule, as a table of rounds (one disturbed
#                      among clean ones, a high outlier, rounds all apart),
#                      and the point documents made of interleaved rounds
#   report_csv         results.csv, the build's field list it takes its
#                      columns from, and a stored document with a field under
#                      its earlier name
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
#   report_cluster     under a launcher, on documents of the MPI programs'
#                      shape (report_cluster_fixture.py): per-node ceilings
#                      and the aggregate roof, outliers and warnings over the
#                      runs, the page's section and the summary, the
#                      launcher's command line and threads per rank
#   report_cluster_end_to_end
#                      a quick sweep under the real mpirun -np 2
#                      --oversubscribe, bounded by a timeout, and launchers
#                      refused; skipped without mpirun or the MPI programs,
#                      failed without them in CI
#   report_faults      stand-in programs whose output is bad or that hang, a
#                      signal at each step of the final swap, at start-up and
#                      as a program starts, files put in --out during the run,
#                      runs on one --out at once, leftovers of killed runs,
#                      an --out that cannot take a report (not a report, the
#                      current folder, too long) (a mount point, a read-only or
#                      full tmpfs: skipped where nothing can be mounted),
#                      standard output that cannot be written; each with its
#                      exit status, its message and the previous report kept
#   report_place       place and compare on a fixture report: the placement
#                      arithmetic as a table (at a ridge, above the roof, at
#                      1e-6 FLOP/B, bound by L2 bytes), placed.json and the
#                      table, every bad points file or report folder as one
#                      table (exit 2, the one line, --out kept), compare's
#                      noise rule, a report compared with itself and with
#                      one lacking a group and a build
#
# The fixture takes the kernels from the build's kernel table.
set(report_kernel_list ROOFLINE_KERNEL_LIST=${CMAKE_BINARY_DIR}/roofline_kernels.json)
foreach(module levels plan ceilings sweep rounds csv charts browser faults cluster place)
    add_test(NAME report_${module}
        COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/report_${module}_test.py)
    set_tests_properties(report_${module} PROPERTIES LABELS report ENVIRONMENT ${report_kernel_list})
endforeach()
add_test(NAME report_end_to_end
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/report_end_to_end_test.py
            --bin-dir $<TARGET_FILE_DIR:roofline_avx>)
set_tests_properties(report_end_to_end PROPERTIES LABELS report ENVIRONMENT ${report_kernel_list})
find_program(ROOFLINE_REPORT_MPIRUN NAMES mpirun mpiexec HINTS ${MPIEXEC_EXECUTABLE})
set(report_mpirun "")
if(ROOFLINE_REPORT_MPIRUN)
    set(report_mpirun --mpirun ${ROOFLINE_REPORT_MPIRUN})
endif()
add_test(NAME report_cluster_end_to_end
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/report_cluster_end_to_end_test.py
            --bin-dir $<TARGET_FILE_DIR:roofline_avx> ${report_mpirun})
# Two ranks at a time, beside the MPI tests' four.
set_tests_properties(report_cluster_end_to_end PROPERTIES LABELS "report;mpi" RUN_SERIAL TRUE
    ENVIRONMENT ${report_kernel_list})
