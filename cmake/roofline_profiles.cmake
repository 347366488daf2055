# Build profiles: one compilation of the kernel module per program.
#
# roofline_add_profile(<name>
#     WIDTH <binary64 values per vector instruction>
#     CONTRACTION <0|1>            multiply-then-add fused into one rounding
#     [FEATURES <AVX|AVX2|FMA3|AVX-512F>...]  what the kernels need beyond
#                                   baseline x86-64, named as the programs name them
#     [COMPILER <c++ compiler>]     another compiler for the kernel module
#     [STREAMING_LOOP <pragma>]     a loop pragma for the streaming ("1/16") kernels,
#                                   e.g. "clang loop interleave_count(4)"
#     [CHAIN_LOOP <pragma>]         a loop pragma for the product chain ("8 simple")
#     [ROUNDS_LOOP <pragma>]        a loop pragma for the multiply-add rounds ("8 fuseaware")
#     [SWEEP_LOOP <pragma>]         a loop pragma for the sweep kernels' main loops
#     OPTIONS <compile options...>) how the kernel module is compiled
#
# It makes these targets:
#   aikern_<name>            the kernel module, compiled with OPTIONS
#   roofline_profile_<name>  the profile's identity, compiled for the baseline
#   roofline_<name>          the program: the shared driver plus both of the above
#   roofline_mpi_<name>      with MPI (the roofline_cluster library), the same
#                            program run on every rank of an MPI job
#
# The profile's options come after the build type's flags on the command line,
# so its -O level wins. With COMPILER, the kernel module is compiled by that
# compiler with OPTIONS alone (no build-type or sanitizer flags), and
# aikern_<name> is an interface library that hands the object to its users. Link-time optimisation stays off: it could inline
# kernel code into the baseline driver, or driver code into a kernel build.
function(roofline_add_profile name)
    cmake_parse_arguments(PARSE_ARGV 1 P "" "WIDTH;CONTRACTION;COMPILER;STREAMING_LOOP;CHAIN_LOOP;ROUNDS_LOOP;SWEEP_LOOP" "FEATURES;OPTIONS")
    if(NOT P_WIDTH OR P_CONTRACTION STREQUAL "" OR NOT P_OPTIONS)
        message(FATAL_ERROR "roofline_add_profile(${name}) needs WIDTH, CONTRACTION and OPTIONS")
    endif()
    if(P_UNPARSED_ARGUMENTS)
        message(FATAL_ERROR "roofline_add_profile(${name}): unexpected '${P_UNPARSED_ARGUMENTS}' "
                            "(a loop pragma with blanks needs quotes)")
    endif()
    if((P_STREAMING_LOOP OR P_CHAIN_LOOP OR P_ROUNDS_LOOP OR P_SWEEP_LOOP) AND "${P_OPTIONS}" MATCHES "-force-vector-interleave")
        message(FATAL_ERROR "roofline_add_profile(${name}): -force-vector-interleave overrides "
                            "the STREAMING_LOOP, CHAIN_LOOP, ROUNDS_LOOP and SWEEP_LOOP pragmas")
    endif()
    # aikern.cpp places these macros in front of the loops of each kind.
    foreach(kind STREAMING_LOOP CHAIN_LOOP ROUNDS_LOOP SWEEP_LOOP)
        if(P_${kind})
            list(APPEND P_OPTIONS "-DROOFLINE_${kind}=_Pragma(\"${P_${kind}}\")")
        endif()
    endforeach()
    set(feature_bits 0)
    set(feature_json "")
    foreach(feature IN LISTS P_FEATURES)
        # "AVX-512F" is the name; CPU_FEATURE_AVX512F its bit in cpu_features.h.
        string(REPLACE "-" "" bit ${feature})
        string(APPEND feature_bits "|CPU_FEATURE_${bit}")
        if(feature_json)
            string(APPEND feature_json ", ")
        endif()
        string(APPEND feature_json "\"${feature}\"")
    endforeach()

    if(P_COMPILER)
        set(object ${CMAKE_BINARY_DIR}/aikern_${name}.o)
        add_custom_command(OUTPUT ${object}
            COMMAND ${P_COMPILER} -std=c++17 -Wall -Wextra ${P_OPTIONS}
                    -c ${PROJECT_SOURCE_DIR}/src/kernels/aikern.cpp -o ${object}
            DEPENDS ${PROJECT_SOURCE_DIR}/src/kernels/aikern.cpp ${PROJECT_SOURCE_DIR}/src/kernels/aikern.h
            COMMENT "Building the ${name} kernel module with ${P_COMPILER}"
            VERBATIM COMMAND_EXPAND_LISTS)
        add_custom_target(aikern_${name}_object DEPENDS ${object})
        add_library(aikern_${name} INTERFACE)
        target_sources(aikern_${name} INTERFACE ${object})
        add_dependencies(aikern_${name} aikern_${name}_object)
    else()
        add_library(aikern_${name} OBJECT src/kernels/aikern.cpp)
        target_compile_options(aikern_${name} PRIVATE ${P_OPTIONS})
        set_target_properties(aikern_${name} PROPERTIES INTERPROCEDURAL_OPTIMIZATION OFF)
    endif()

    add_library(roofline_profile_${name} OBJECT src/kernels/build_profile.cpp)
    target_compile_options(roofline_profile_${name} PRIVATE ${ROOFLINE_BASELINE_OPTIONS})
    target_compile_definitions(roofline_profile_${name} PRIVATE
        ROOFLINE_PROFILE_NAME="${name}"
        ROOFLINE_PROFILE_VECTOR_WIDTH=${P_WIDTH}
        ROOFLINE_PROFILE_FMA_CONTRACTION=${P_CONTRACTION}
        "ROOFLINE_PROFILE_FEATURES=${feature_bits}")

    add_executable(roofline_${name})
    target_link_libraries(roofline_${name} PRIVATE roofline_driver aikern_${name} roofline_profile_${name})
    set_target_properties(roofline_${name} PROPERTIES INTERPROCEDURAL_OPTIMIZATION OFF)

    set(mpi_program null)
    if(TARGET roofline_cluster)
        add_executable(roofline_mpi_${name})
        target_link_libraries(roofline_mpi_${name} PRIVATE
            roofline_driver aikern_${name} roofline_profile_${name} roofline_cluster)
        set_target_properties(roofline_mpi_${name} PROPERTIES INTERPROCEDURAL_OPTIMIZATION OFF)
        set(mpi_program "\"roofline_mpi_${name}\"")
    endif()

    set_property(GLOBAL APPEND PROPERTY ROOFLINE_PROFILES ${name})
    if(P_CONTRACTION)
        set(fused true)
    else()
        set(fused false)
    endif()
    set_property(GLOBAL APPEND PROPERTY ROOFLINE_BUILD_ENTRIES
        "{\"name\": \"${name}\", \"program\": \"roofline_${name}\", \"mpi_program\": ${mpi_program}, \"vector_width\": ${P_WIDTH}, \"fma_contraction\": ${fused}, \"required_features\": [${feature_json}], \"streaming_loop\": \"${P_STREAMING_LOOP}\", \"chain_loop\": \"${P_CHAIN_LOOP}\", \"rounds_loop\": \"${P_ROUNDS_LOOP}\", \"sweep_loop\": \"${P_SWEEP_LOOP}\"}")
endfunction()

# Writes roofline_builds.json into the build folder: every profile in the
# table's order, with its program's file name, what it needs and its loop
# pragmas ("" where it sets none), so that the
# report and the tests take the list of builds from here instead of repeating
# it.
function(roofline_write_build_list)
    get_property(entries GLOBAL PROPERTY ROOFLINE_BUILD_ENTRIES)
    list(JOIN entries ",\n  " body)
    file(WRITE ${CMAKE_BINARY_DIR}/roofline_builds.json "{\"builds\": [\n  ${body}\n]}\n")
endfunction()

# Options that would change what the kernels compute or where the programs
# run, or tune them to the build machine (-mtune=native), must not slip in
# through the general flags: every option that shapes code generation lives
# in the profile table.
function(roofline_refuse_codegen_flags)
    string(TOUPPER "${CMAKE_BUILD_TYPE}" build_type)
    foreach(var CMAKE_CXX_FLAGS CMAKE_CXX_FLAGS_${build_type})
        if("${${var}}" MATCHES "(^| )(-march=|-mtune=native|-mavx|-mfma|-msse[34]|-ffast-math|-Ofast|-funsafe-math|-fassociative-math)")
            message(FATAL_ERROR "${var} holds '${CMAKE_MATCH_2}'; code generation is set per profile in CMakeLists.txt only")
        endif()
    endforeach()
endfunction()
