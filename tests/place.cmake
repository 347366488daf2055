# Your code on the roofline: include/roofline/region.h, the examples, and
# the pages of roofline-report place and compare.

# include/roofline/region.h, in C and in C++: region_program.c built both
# ways (region_program.cpp includes it), with OpenMP as a user's code would
# be, and region_test.py running each mode under ROOFLINE_POINTS.
foreach(language c cxx)
    set(source region_program.c)
    if(language STREQUAL "cxx")
        set(source region_program.cpp)
    endif()
    add_executable(region_program_${language} ${source})
    target_include_directories(region_program_${language} PRIVATE ${PROJECT_SOURCE_DIR}/include)
    target_compile_options(region_program_${language} PRIVATE -O2 -Wall -Wextra -Werror)
    target_link_libraries(region_program_${language} PRIVATE OpenMP::OpenMP_C OpenMP::OpenMP_CXX)
endforeach()
add_test(NAME region
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/region_test.py
            --c $<TARGET_FILE:region_program_c> --cxx $<TARGET_FILE:region_program_cxx>)
set_tests_properties(region PROPERTIES LABELS report ENVIRONMENT ${report_kernel_list})
# A begin/end pair's machine code: two clock reads and one branch. Sanitizer
# instrumentation adds branches of its own, so only the plain build is read.
if(NOT ROOFLINE_SANITIZE)
    find_program(ROOFLINE_REGION_OBJDUMP objdump REQUIRED)
    add_test(NAME region_cost
        COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/region_cost_check.py
                --objdump ${ROOFLINE_REGION_OBJDUMP}
                $<TARGET_FILE:region_program_c> $<TARGET_FILE:region_program_cxx>)
    set_tests_properties(region_cost PROPERTIES LABELS codegen)
endif()
# The examples placed end to end: a quick report of the sse2 build, the
# examples run under ROOFLINE_POINTS, roofline-report place on their rows;
# the triad's point plausible against the DRAM ceiling. Sanitizer
# instrumentation slows the report's programs and not the C examples alike,
# so the comparison holds for the plain build only.
if(NOT ROOFLINE_SANITIZE)
    add_test(NAME place_end_to_end
        COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/place_end_to_end_test.py
                --bin-dir $<TARGET_FILE_DIR:roofline_sse2> --examples $<TARGET_FILE_DIR:roofline_example_triad>)
    # Alone: other tests' threads on the same cores would slow the triad, not
    # the report's ceilings measured a moment before.
    set_tests_properties(place_end_to_end PROPERTIES LABELS report RUN_SERIAL TRUE ENVIRONMENT ${report_kernel_list})
endif()
# The pages of place and compare in headless chromium: points inside the
# frame, labels apart, hover titles; skipped without chromium, failed
# without it in CI.
add_test(NAME place_browser
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/place_browser_test.py)
set_tests_properties(place_browser PROPERTIES LABELS report ENVIRONMENT ${report_kernel_list})
