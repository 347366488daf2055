# GoogleTest for the unit tests: the installed package (Debian's libgtest-dev)
# where there is one, else built here from GoogleTest's sources. Debian's
# googletest package, on every fresh machine of ours, ships only those sources,
# in /usr/src/googletest; ROOFLINE_GOOGLETEST_SOURCE_DIR names another copy.
# Either way the tests link GTest::gtest_main.
set(ROOFLINE_GOOGLETEST_SOURCE_DIR /usr/src/googletest CACHE PATH
    "GoogleTest's sources, built for the tests when no installed GoogleTest is found")
find_package(GTest QUIET)
if(GTest_FOUND)
    message(STATUS "GoogleTest: the installed package")
elseif(EXISTS ${ROOFLINE_GOOGLETEST_SOURCE_DIR}/CMakeLists.txt)
    message(STATUS "GoogleTest: built from ${ROOFLINE_GOOGLETEST_SOURCE_DIR}")
    # Only the libraries: no GoogleMock, nothing installed with the programs.
    set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
    set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
    # GoogleTest's own build names its libraries GTest::gtest and GTest::gtest_main.
    add_subdirectory(${ROOFLINE_GOOGLETEST_SOURCE_DIR} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
else()
    message(FATAL_ERROR "GoogleTest not found: neither an installed package nor its sources in "
        "${ROOFLINE_GOOGLETEST_SOURCE_DIR}. Install one (apt-get install googletest), "
        "or pass -DROOFLINE_GOOGLETEST_SOURCE_DIR=<GoogleTest's source folder>.")
endif()
