# What `cmake --install` puts where, and the man pages it installs.
#
#   bin/                          the programs, roofline_mpi_<build> where built, roofline-report
#   share/roofline/               the report package, roofline_builds.json,
#                                 roofline_kernels.json, roofline_fields.json
#                                 and roofline_install.json (version, where
#                                 the programs are)
#   share/man/man1/               a page per program and one for roofline-report
#   share/doc/roofline/           README.md and docs/ (share/doc/roofline/docs/)
#
# Two components, one Debian package each (cmake/roofline_package.cmake):
# "programs" (everything above but the MPI programs) and "mpi".
#
# The rules run in the order below, and roofline-report comes last: an
# install that fails on the way (a read-only or full prefix) leaves no
# launcher that would find half of what it needs.
include(GNUInstallDirs)
find_package(Python3 REQUIRED COMPONENTS Interpreter)

set(ROOFLINE_INSTALL_PACKAGE_DIR ${CMAKE_INSTALL_DATADIR}/roofline)

# The folder of the programs as seen from share/roofline: relative, so that
# the same files work under any --prefix (and DESTDIR, and the Debian
# package's /usr).
if(IS_ABSOLUTE "${CMAKE_INSTALL_BINDIR}" OR IS_ABSOLUTE "${ROOFLINE_INSTALL_PACKAGE_DIR}")
    set(bin_from_package ${CMAKE_INSTALL_FULL_BINDIR})
else()
    file(RELATIVE_PATH bin_from_package /prefix/${ROOFLINE_INSTALL_PACKAGE_DIR} /prefix/${CMAKE_INSTALL_BINDIR})
endif()
file(WRITE ${CMAKE_BINARY_DIR}/roofline_install.json
    "{\"version\": \"${PROJECT_VERSION}\", \"bin_dir\": \"${bin_from_package}\"}\n")

# The installed launcher is tools/roofline-report with one line changed: the
# package lies in share/roofline instead of beside it.
file(RELATIVE_PATH package_from_bin /prefix/${CMAKE_INSTALL_BINDIR} /prefix/${ROOFLINE_INSTALL_PACKAGE_DIR})
if(IS_ABSOLUTE "${CMAKE_INSTALL_BINDIR}" OR IS_ABSOLUTE "${ROOFLINE_INSTALL_PACKAGE_DIR}")
    set(package_from_bin ${CMAKE_INSTALL_FULL_DATADIR}/roofline)
endif()
file(READ ${PROJECT_SOURCE_DIR}/tools/roofline-report launcher)
set(beside "sys.path.insert(0, str(Path(__file__).resolve().parent))")
string(FIND "${launcher}" "${beside}" at)
if(at EQUAL -1)
    message(FATAL_ERROR "tools/roofline-report no longer holds the line `${beside}` that the installed launcher changes")
endif()
string(REPLACE "${beside}" "sys.path.insert(0, str(Path(__file__).resolve().parent / \"${package_from_bin}\"))"
    launcher "${launcher}")
file(WRITE ${CMAKE_BINARY_DIR}/install/roofline-report "${launcher}")
# Configuring again when the launcher changes keeps the copy current.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tools/roofline-report)

# Man pages, made at build time from each program's --help and --version by
# cmake/roofline_man_page.py (nothing beyond Python is needed).
set(ROOFLINE_MAN_DIR ${CMAKE_BINARY_DIR}/man)
set(man_generator ${PROJECT_SOURCE_DIR}/cmake/roofline_man_page.py)
set(man_pages "")
set(mpi_man_pages "")
get_property(profiles GLOBAL PROPERTY ROOFLINE_PROFILES)
set(program_names "")
foreach(name IN LISTS profiles)
    list(APPEND program_names roofline_${name})
    if(TARGET roofline_mpi_${name})
        list(APPEND program_names roofline_mpi_${name})
    endif()
endforeach()
list(JOIN program_names "," see_also)
# Under the sanitizers the leak checker would fail the MPI programs' --help:
# the MPI library does not free what it allocates as it loads.
set(man_run "")
if(ROOFLINE_SANITIZE)
    set(man_run ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=0)
endif()
foreach(program IN LISTS program_names)
    set(page ${ROOFLINE_MAN_DIR}/${program}.1)
    add_custom_command(OUTPUT ${page}
        COMMAND ${Python3_EXECUTABLE} ${man_generator} --kind program --name ${program}
                --version ${PROJECT_VERSION} --see-also roofline-report,${see_also}
                --out ${page} -- ${man_run} $<TARGET_FILE:${program}>
        DEPENDS ${program} ${man_generator}
        COMMENT "Writing the man page of ${program}"
        VERBATIM)
    if(program MATCHES "^roofline_mpi_")
        list(APPEND mpi_man_pages ${page})
    else()
        list(APPEND man_pages ${page})
    endif()
endforeach()
file(GLOB_RECURSE report_sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tools/roofline_report/*.py)
set(report_page ${ROOFLINE_MAN_DIR}/roofline-report.1)
add_custom_command(OUTPUT ${report_page}
    COMMAND ${Python3_EXECUTABLE} ${man_generator} --kind report --name roofline-report
            --version ${PROJECT_VERSION} --see-also ${see_also}
            --out ${report_page} -- ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/tools/roofline-report
    DEPENDS ${PROJECT_SOURCE_DIR}/tools/roofline-report ${report_sources} ${man_generator}
    COMMENT "Writing the man page of roofline-report"
    VERBATIM)
list(APPEND man_pages ${report_page})
add_custom_target(roofline_man_pages ALL DEPENDS ${man_pages} ${mpi_man_pages})

# The programs' component: the report package first, its build list and
# facts, the programs, the pages and the docs; the launcher last.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/tools/roofline_report
    DESTINATION ${ROOFLINE_INSTALL_PACKAGE_DIR} COMPONENT programs
    FILES_MATCHING PATTERN "*.py" PATTERN "__pycache__" EXCLUDE)
install(FILES ${CMAKE_BINARY_DIR}/roofline_builds.json ${CMAKE_BINARY_DIR}/roofline_kernels.json
        ${CMAKE_BINARY_DIR}/roofline_fields.json ${CMAKE_BINARY_DIR}/roofline_install.json
    DESTINATION ${ROOFLINE_INSTALL_PACKAGE_DIR} COMPONENT programs)
foreach(name IN LISTS profiles)
    install(TARGETS roofline_${name} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT programs)
    if(TARGET roofline_mpi_${name})
        install(TARGETS roofline_mpi_${name} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT mpi)
    endif()
endforeach()
install(FILES ${man_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT programs)
if(mpi_man_pages)
    install(FILES ${mpi_man_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT mpi)
endif()
# docs/ stays beside README.md, whose links point into it.
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT programs)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/docs/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs COMPONENT programs
    FILES_MATCHING PATTERN "*.md" PATTERN "*.svg")
# The header that times regions of a user's own code for `roofline-report place`.
install(FILES ${PROJECT_SOURCE_DIR}/include/roofline/region.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/roofline
    COMPONENT programs)
install(PROGRAMS ${CMAKE_BINARY_DIR}/install/roofline-report DESTINATION ${CMAKE_INSTALL_BINDIR}
    COMPONENT programs)
