# roofline_write_kernel_list(): writes roofline_kernels.json beside
# roofline_builds.json, from the one table of kernels, ROOFLINE_KERNELS in
# src/kernels/aikern.h, so that the tests and the report read every kernel's facts
# from the build instead of restating them. Call it after the profiles.
#
# One entry per row, in the table's order: name, label, flops, bytes_read,
# bytes_written (per element), bound and set (lower case, as the programs
# write them), loop (the pragma of a build's row that lays the kernel's loop
# out: streaming_loop, chain_loop, rounds_loop, sweep_loop, or null for the
# sink kernels, which take none), streams (how many parts of its array one
# pass walks side by side: the sweep walks its thirds) and elements_per_pass:
# for each build whose row sets that pragma, the elements one pass of the
# kernel's main loop processes (streams x interleave count x unroll count x
# vector width); null where the build leaves the layout to the compiler;
# and groups_per_pass: into how many groups of loads, then stores, the
# pass falls (the unroll count, 1 for an interleaved pass, whose loads all
# come before its stores; null as above, and for the sweep, whose three
# streams the compiler orders as it will). The code-generation test reads
# the same counts back from each program's disassembly, and statistics
# mode's own list of kernels is checked against this one, so a row this
# reading misses, or a layout the kernel module changes, fails the tests.
function(roofline_write_kernel_list)
    set(header ${PROJECT_SOURCE_DIR}/src/kernels/aikern.h)
    set(module ${PROJECT_SOURCE_DIR}/src/kernels/aikern.cpp)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${header} ${module})
    file(READ ${header} text)
    file(READ ${module} code)
    set(row_regex "X\\(([a-z0-9_]+), \"([^\"]*)\", ([0-9]+), ([0-9]+), ([0-9]+), ([A-Z]+), ([A-Z]+)\\)")
    string(REGEX MATCHALL "${row_regex}" rows "${text}")
    if(NOT rows)
        message(FATAL_ERROR "no row of ROOFLINE_KERNELS found in ${header}")
    endif()
    get_property(builds GLOBAL PROPERTY ROOFLINE_BUILD_ENTRIES)

    set(entries "")
    foreach(row IN LISTS rows)
        string(REGEX MATCH "${row_regex}" _ "${row}")
        set(name ${CMAKE_MATCH_1})
        set(label ${CMAKE_MATCH_2})
        set(flops ${CMAKE_MATCH_3})
        set(read ${CMAKE_MATCH_4})
        set(written ${CMAKE_MATCH_5})
        string(TOLOWER ${CMAKE_MATCH_6} bound)
        string(TOLOWER ${CMAKE_MATCH_7} set)
        # The kinds of loop src/kernels/aikern.cpp marks: the sweep's
        # (ROOFLINE_SWEEP_LOOP, over three streams), and for each kernel of
        # the plain run that stores, the marker in front of its loop
        # (ROOFLINE_STREAMING_LOOP, ROOFLINE_CHAIN_LOOP, ROOFLINE_ROUNDS_LOOP),
        # read from the module itself. The sinks store nothing to memory and
        # take no pragma.
        set(streams 1)
        set(loop "")
        if(set STREQUAL "sweep")
            set(loop sweep_loop)
            set(streams 3)
        elseif(NOT written EQUAL 0)
            if(NOT code MATCHES "void ${name}\\([^{]*{[^}]*ROOFLINE_([A-Z]+)_LOOP")
                message(FATAL_ERROR "${name} in ${module} has no ROOFLINE_..._LOOP marker in front of its loop")
            endif()
            string(TOLOWER "${CMAKE_MATCH_1}_loop" loop)
        endif()
        # A kernel that reads more than one array, which may overlap, has its
        # vector loop versioned for aliasing, and clang's unroller leaves that
        # loop as the vectoriser laid it out: an unroll count does not apply.
        set(unrolled TRUE)
        if(read GREATER 8)
            set(unrolled FALSE)
        endif()

        set(passes "")
        set(groups "")
        foreach(build IN LISTS builds)
            string(JSON build_name GET "${build}" name)
            string(JSON width GET "${build}" vector_width)
            set(count null)
            set(group_count null)
            if(loop)
                string(JSON pragma GET "${build}" ${loop})
                if(pragma MATCHES "interleave_count\\(([0-9]+)\\)")
                    math(EXPR count "${streams} * ${CMAKE_MATCH_1} * ${width}")
                    if(streams EQUAL 1)
                        set(group_count 1)
                    endif()
                    if(unrolled AND pragma MATCHES "unroll_count\\(([0-9]+)\\)")
                        math(EXPR count "${count} * ${CMAKE_MATCH_1}")
                        if(streams EQUAL 1)
                            set(group_count ${CMAKE_MATCH_1})
                        endif()
                    endif()
                endif()
            endif()
            list(APPEND passes "\"${build_name}\": ${count}")
            list(APPEND groups "\"${build_name}\": ${group_count}")
        endforeach()
        list(JOIN passes ", " passes)
        list(JOIN groups ", " groups)

        if(loop)
            set(loop_json "\"${loop}\"")
        else()
            set(loop_json null)
        endif()
        list(APPEND entries "{\"name\": \"${name}\", \"label\": \"${label}\", \"flops\": ${flops}, \"bytes_read\": ${read}, \"bytes_written\": ${written}, \"bound\": \"${bound}\", \"set\": \"${set}\", \"loop\": ${loop_json}, \"streams\": ${streams}, \"elements_per_pass\": {${passes}}, \"groups_per_pass\": {${groups}}}")
    endforeach()
    list(JOIN entries ",\n  " body)
    file(WRITE ${CMAKE_BINARY_DIR}/roofline_kernels.json "{\"kernels\": [\n  ${body}\n]}\n")
endfunction()
