# The machine facts of the statistics header: processor model, CPUs, caches,
# timer resolution and clock rate. The two modules are compiled straight into
# the test, with the driver's baseline options, as they are in the programs.
include(GoogleTest)

add_executable(machine_info_test
    machine_info_test.cpp
    ${PROJECT_SOURCE_DIR}/src/machine_info.cpp
    ${PROJECT_SOURCE_DIR}/src/stats_clock.cpp)
target_include_directories(machine_info_test PRIVATE ${PROJECT_SOURCE_DIR}/src)
target_compile_options(machine_info_test PRIVATE ${ROOFLINE_BASELINE_OPTIONS})
target_link_libraries(machine_info_test PRIVATE GTest::gtest_main)

# Every case is named "machine_info.<suite>.<case>[/<table row>]". Listing
# the tests when CTest runs keeps the test preset's sanitizer settings in
# force for the listing too.
gtest_discover_tests(machine_info_test
    TEST_PREFIX "machine_info."
    NO_PRETTY_VALUES
    DISCOVERY_MODE PRE_TEST)
