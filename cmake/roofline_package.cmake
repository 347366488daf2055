# Debian packages of the install components (cmake/roofline_install.cmake),
# made by `cpack -G DEB` in the build folder:
#   roofline       the programs, roofline-report, the man pages and the docs
#   roofline-mpi   the MPI programs and their man pages, where built
# The version is the project's. Depends comes from dpkg-shlibdeps, which
# reads the libraries the programs really link (the OpenMP runtime, libgomp1;
# Open MPI's libopenmpi3 for the MPI programs), plus what it cannot see:
# python3 for the report, mpirun for the MPI programs, and roofline itself,
# whose report and build list the MPI programs are run by.
set(CPACK_PACKAGE_NAME roofline)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "roofline")
set(CPACK_PACKAGE_CONTACT "roofline maintainers <roofline@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Roofline micro-benchmark for x86-64: loop kernels at fixed arithmetic intensities")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE amd64)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL programs)
set(CPACK_DEBIAN_PROGRAMS_PACKAGE_NAME roofline)
set(CPACK_DEBIAN_PROGRAMS_PACKAGE_DEPENDS "python3")
set(CPACK_COMPONENT_PROGRAMS_DESCRIPTION
    "The six roofline_<build> programs, roofline-report (sweeps them and writes a roofline report), man pages")
if(TARGET roofline_cluster)
    list(APPEND CPACK_COMPONENTS_ALL mpi)
    set(CPACK_DEBIAN_MPI_PACKAGE_NAME roofline-mpi)
    set(CPACK_DEBIAN_MPI_PACKAGE_DEPENDS "roofline (= ${PROJECT_VERSION}), openmpi-bin")
    set(CPACK_COMPONENT_MPI_DESCRIPTION
        "The roofline_mpi_<build> programs: every rank of an MPI job measured in step (roofline-report --launcher)")
endif()
# The packages' files live under /usr, like any other Debian package's.
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
include(CPack)
