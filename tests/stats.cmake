# Statistics mode.
#
#   stats_cases_<p>   stats_cases.py against roofline_<p>: the long options and
#                     their messages, --help and --version, and the figures of
#                     the table, CSV and JSON outputs, each run as a user runs it
#   stats.<suite>...  stats_units_test: team_block's split of the arrays,
#                     held_up_sample, summarize_samples, the text writers of
#                     the outputs, and the placement module's reading of the
#                     runtime's verdict and its place notation
#
# The runner exits with 77 when this processor lacks the instruction-set
# extensions a program's kernels were built for. The expected version and
# profile name come from the build description, the one place that sets them.

foreach(profile IN LISTS ROOFLINE_PROFILES)
    add_test(NAME stats_cases_${profile}
        COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/stats_cases.py $<TARGET_FILE:roofline_${profile}>
            --expect-version ${PROJECT_VERSION} --expect-profile ${profile})
    set_tests_properties(stats_cases_${profile} PROPERTIES
        LABELS stats
        SKIP_RETURN_CODE 77)
endforeach()

# The helpers are compiled straight into the test with the driver's baseline
# options and its OpenMP, as they are in the programs.
roofline_add_unit_test(stats_units_test stats
    SOURCES stats/sample_summary.cpp stats/held_up.cpp stats/text_output.cpp machine/placement.cpp
    LIBRARIES OpenMP::OpenMP_CXX)
