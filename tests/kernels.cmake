# The kernel module in each of its builds, and the driver's pure helpers.
#
#   kernel_test_<p>          GoogleTest cases against profile <p>'s kernel objects
#   kernel_results_dump_<p>  what profile <p>'s kernels leave in memory, case by case
#   kernel_results_across_profiles   the dumps compared by compare_profile_results.py
#   driver_units_test        cpu_features_missing, arrays_fit_in_memory,
#                            obtainable_memory_bytes on fixture files, and the
#                            arrays in huge pages

set(roofline_src ${PROJECT_SOURCE_DIR}/src)

foreach(profile IN LISTS ROOFLINE_PROFILES)
    # The test's own reference arithmetic must round every multiplication and
    # addition on its own; std::fma is its only fused operation. Linking the
    # profile's kernel objects directly keeps the code under test the very
    # code of roofline_${profile}.
    roofline_add_unit_test(kernel_test_${profile} ${profile} TEST kernel_test.cpp
        SOURCES machine/cpu_features.cpp
        LIBRARIES aikern_${profile} roofline_profile_${profile}
        DEFINITIONS ROOFLINE_TEST_PROFILE="${profile}"
        OPTIONS -ffp-contract=off)

    add_executable(kernel_results_dump_${profile} kernel_results_dump.cpp ${roofline_src}/machine/cpu_features.cpp)
    target_link_libraries(kernel_results_dump_${profile} PRIVATE aikern_${profile} roofline_profile_${profile})
    list(APPEND roofline_dumps ${profile}=$<TARGET_FILE:kernel_results_dump_${profile}>)
endforeach()

add_test(NAME kernel_results_across_profiles
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/compare_profile_results.py
            ${CMAKE_BINARY_DIR}/roofline_builds.json ${roofline_dumps})
# 77: no two profiles could run on this processor.
set_tests_properties(kernel_results_across_profiles PROPERTIES SKIP_RETURN_CODE 77)

roofline_add_unit_test(driver_units_test driver_units
    SOURCES machine/cpu_features.cpp machine/memory_limit.cpp machine/huge_pages.cpp)
