# The command-line behaviour of every build's program, each run as a user runs it.
#
#   cli_cases_<p>  the table of cases in cli_cases.py against roofline_<p>:
#                  exit status, whole stdout and whole stderr of each
#   cli_fuzz_<p>   a seeded random sweep of argument vectors against
#                  roofline_<p>, checked against a model of the command line
#   command_line.<suite>...  command_line_test: the parser in-process, what
#                  each command line asks main to do and all it writes
#
# The runners exit with 77 when this processor lacks the instruction-set
# extensions a program's kernels were built for. Under the sanitizers the
# children inherit ASAN_OPTIONS from the test preset, which lets the
# allocator return null instead of aborting on an oversized request.

# Each program gets its own seed, so that the sweeps cover different
# vectors; a failure prints the seed for replaying it by hand.
set(roofline_cli_fuzz_seed 1)
foreach(profile IN LISTS ROOFLINE_PROFILES)
    add_test(NAME cli_cases_${profile}
        COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/cli_cases.py $<TARGET_FILE:roofline_${profile}>)
    add_test(NAME cli_fuzz_${profile}
        COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/cli_fuzz.py $<TARGET_FILE:roofline_${profile}>
            --seed ${roofline_cli_fuzz_seed} --count 1000)
    set_tests_properties(cli_cases_${profile} cli_fuzz_${profile} PROPERTIES
        LABELS cli
        SKIP_RETURN_CODE 77)
    math(EXPR roofline_cli_fuzz_seed "${roofline_cli_fuzz_seed} + 1")
endforeach()

# The parser and what it uses, compiled with the driver's options, with the
# identity of the first build for --version's text.
list(GET ROOFLINE_PROFILES 0 roofline_first_profile)
roofline_add_unit_test(command_line_test command_line
    SOURCES driver/command_line.cpp stats/stats_options.cpp driver/errors.cpp machine/cpu_features.cpp
    LIBRARIES roofline_profile_${roofline_first_profile} OpenMP::OpenMP_CXX
    DEFINITIONS ROOFLINE_VERSION="${PROJECT_VERSION}")
