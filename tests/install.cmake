# What ships: cmake --install, the Debian packages and the man pages.
#
#   install      cmake --install into a temporary prefix: the files, the
#                installed roofline-report's quick report from another
#                folder, its --version, the installations it refuses (each
#                message whole), installs that fail on the way (read-only or
#                full tmpfs; skipped where nothing can be mounted)
#   package      cpack -G DEB read back with dpkg-deb: names, version, the
#                file list of each component, Depends against the libraries
#                the programs link; skipped without dpkg-dev, failed in CI
#   man_pages    each page rendered by man -l, with every option of its
#                program's --help; skipped without man-db, failed in CI
set(ship_args --build-dir ${CMAKE_BINARY_DIR} --version ${PROJECT_VERSION})
add_test(NAME install COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/install_test.py ${ship_args})
add_test(NAME package COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/package_test.py ${ship_args})
add_test(NAME man_pages COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/man_pages_test.py ${ship_args})
set_tests_properties(install package man_pages PROPERTIES LABELS ship)
set_tests_properties(package man_pages PROPERTIES SKIP_RETURN_CODE 77)
