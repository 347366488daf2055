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
    add_executable(kernel_test_${profile} kernel_test.cpp ${roofline_src}/machine/cpu_features.cpp)
    target_include_directories(kernel_test_${profile} PRIVATE ${roofline_src})
    target_compile_definitions(kernel_test_${profile} PRIVATE ROOFLINE_TEST_PROFILE="${profile}")
    target_compile_options(kernel_test_${profile} PRIVATE -ffp-contract=off)
    target_link_libraries(kernel_test_${profile} PRIVATE
        aikern_${profile} roofline_profile_${profile} GTest::gtest_main)
    # Listing the tests when CTest runs, not after the build, keeps the
    # sanitizer settings of the test preset in force for the listing as well.
    gtest_discover_tests(kernel_test_${profile}
        TEST_PREFIX "${profile}."
        DISCOVERY_MODE PRE_TEST)

    add_executable(kernel_results_dump_${profile} kernel_results_dump.cpp ${roofline_src}/machine/cpu_features.cpp)
    target_include_directories(kernel_results_dump_${profile} PRIVATE ${roofline_src})
    target_link_libraries(kernel_results_dump_${profile} PRIVATE aikern_${profile} roofline_profile_${profile})
    list(APPEND roofline_dumps ${profile}=$<TARGET_FILE:kernel_results_dump_${profile}>)
endforeach()

add_test(NAME kernel_results_across_profiles
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/compare_profile_results.py
            ${CMAKE_BINARY_DIR}/roofline_builds.json ${roofline_dumps})
# 77: no two profiles could run on this processor.
set_tests_properties(kernel_results_across_profiles PROPERTIES SKIP_RETURN_CODE 77)

add_executable(driver_units_test driver_units_test.cpp
    ${roofline_src}/machine/cpu_features.cpp ${roofline_src}/machine/memory_limit.cpp ${roofline_src}/machine/huge_pages.cpp)
target_include_directories(driver_units_test PRIVATE ${roofline_src})
target_link_libraries(driver_units_test PRIVATE GTest::gtest_main)
gtest_discover_tests(driver_units_test DISCOVERY_MODE PRE_TEST)
