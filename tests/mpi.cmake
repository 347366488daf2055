# The MPI programs and what keeps MPI out of the others.
#
#   mpi_free_programs   the dynamic section of every program: MPI libraries
#                       only in roofline_mpi_<p>, never in roofline_<p>
#   mpi_cases           mpi_cases.py under the real mpirun: four ranks on this
#                       machine, one process without a launcher, and a
#                       failure on one rank ending them all, each rank with
#                       status 1, and ranks given different run counts
#                       ending, none left behind
#   mpi_cases_srun      the same four-rank and failure cases under srun, where
#                       srun is installed; skipped unless a Slurm controller
#                       answers (SLURM_CONF, as .ci/slurm sets it up)
#   cluster.<suite>...  cluster_summary_test: the slowest time sample by
#                       sample, the start skew, the outliers and CPU lists

find_program(ROOFLINE_READELF NAMES readelf REQUIRED)
set(plain_programs "")
set(mpi_programs "")
foreach(profile IN LISTS ROOFLINE_PROFILES)
    list(APPEND plain_programs $<TARGET_FILE:roofline_${profile}>)
    if(TARGET roofline_mpi_${profile})
        list(APPEND mpi_programs $<TARGET_FILE:roofline_mpi_${profile}>)
    endif()
endforeach()
add_test(NAME mpi_free_programs
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/mpi_free_check.py --readelf ${ROOFLINE_READELF}
        --plain ${plain_programs} --mpi ${mpi_programs})
set_tests_properties(mpi_free_programs PROPERTIES LABELS mpi)

if(TARGET roofline_cluster)
    find_program(ROOFLINE_MPIRUN NAMES mpirun mpiexec HINTS ${MPIEXEC_EXECUTABLE} REQUIRED)
    add_test(NAME mpi_cases
        COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/mpi_cases.py --mpirun ${ROOFLINE_MPIRUN}
            --builds ${CMAKE_BINARY_DIR}/roofline_builds.json --bin-dir $<TARGET_FILE_DIR:roofline_avx>)
    # Four ranks at a time: the tests beside it would only slow both down.
    set_tests_properties(mpi_cases PROPERTIES LABELS mpi SKIP_RETURN_CODE 77 RUN_SERIAL TRUE)
    find_program(ROOFLINE_SRUN NAMES srun)
    if(ROOFLINE_SRUN)
        add_test(NAME mpi_cases_srun
            COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/mpi_cases.py --srun ${ROOFLINE_SRUN}
                --builds ${CMAKE_BINARY_DIR}/roofline_builds.json --bin-dir $<TARGET_FILE_DIR:roofline_avx>)
        set_tests_properties(mpi_cases_srun PROPERTIES LABELS mpi SKIP_RETURN_CODE 77 RUN_SERIAL TRUE)
    endif()
endif()

roofline_add_unit_test(cluster_summary_test cluster SOURCES cluster/cluster_summary.cpp stats/sample_summary.cpp)
