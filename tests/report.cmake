# The report tool, tools/roofline-report, under unittest:
#
#   report_logic       memory levels, working sets, ceilings and their
#                      evidence, sweep sizes, CSV rows and the charts, on
#                      small hand-made statistics documents
#   report_end_to_end  the tool run as a user runs it: a quick sweep of two of
#                      this build's programs with one thread and all cores,
#                      stand-in programs that fail or lack an instruction set,
#                      and a table of bad command lines
#
# Chart checks are skipped, with a message, when gnuplot is not installed.
set(report_tests ${PROJECT_SOURCE_DIR}/tools/test_roofline_report.py)
add_test(NAME report_logic
    COMMAND ${Python3_EXECUTABLE} ${report_tests} --bin-dir $<TARGET_FILE_DIR:roofline_avx> -k Fixture)
add_test(NAME report_end_to_end
    COMMAND ${Python3_EXECUTABLE} ${report_tests} --bin-dir $<TARGET_FILE_DIR:roofline_avx> -k EndToEnd)
set_tests_properties(report_logic report_end_to_end PROPERTIES LABELS report)
