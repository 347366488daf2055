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
# Strict ISO C (no GNU extensions, so no POSIX unless the header asks for
# it), and every shared function declared before it is defined.
set_target_properties(region_program_c PROPERTIES C_STANDARD 99 C_STANDARD_REQUIRED ON C_EXTENSIONS OFF)
target_compile_options(region_program_c PRIVATE -Wmissing-prototypes)
target_compile_options(region_program_cxx PRIVATE -Wmissing-declarations)
# One unit with OpenMP, one without, linked in both orders: the linker keeps
# the header's shared functions from the first, and they must behave alike.
add_library(region_mixed_plain OBJECT region_mixed_main.c)
add_library(region_mixed_openmp OBJECT region_mixed_team.c)
target_link_libraries(region_mixed_openmp PRIVATE OpenMP::OpenMP_C)
foreach(library region_mixed_plain region_mixed_openmp)
    target_include_directories(${library} PRIVATE ${PROJECT_SOURCE_DIR}/include)
    target_compile_options(${library} PRIVATE -O2 -Wall -Wextra -Werror)
endforeach()
add_executable(region_mixed_main_first $<TARGET_OBJECTS:region_mixed_plain> $<TARGET_OBJECTS:region_mixed_openmp>)
add_executable(region_mixed_team_first $<TARGET_OBJECTS:region_mixed_openmp> $<TARGET_OBJECTS:region_mixed_plain>)
foreach(program region_mixed_main_first region_mixed_team_first)
    set_target_properties(${program} PROPERTIES LINKER_LANGUAGE C)
    target_link_libraries(${program} PRIVATE OpenMP::OpenMP_C)
endforeach()
add_test(NAME region
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/region_test.py
            --c $<TARGET_FILE:region_program_c> --cxx $<TARGET_FILE:region_program_cxx>
            --mixed $<TARGET_FILE:region_mixed_main_first> $<TARGET_FILE:region_mixed_team_first>)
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
