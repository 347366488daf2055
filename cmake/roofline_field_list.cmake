# roofline_write_field_list(): writes roofline_fields.json beside
# roofline_builds.json, from the field lists of statistics mode's outputs
# (ROOFLINE_RESULT_FIELDS, ROOFLINE_RUN_FIELDS and ROOFLINE_FACT_FIELDS in
# src/stats/stats_report.h), so that the report writes the programs' CSV
# columns without restating them.
#
# {"results": a result's fields (each entry of JSON's "results"), "run": the
# run's (JSON's "run"), "facts": the profile's and machine's facts}, each in
# its list's order. A CSV row holds a result's fields, the run's but the last
# ("samples", which the result carries), then the facts. Statistics mode's
# tests check the programs' JSON and CSV against this file, so a field this
# reading misses fails them.
function(roofline_write_field_list)
    set(header ${PROJECT_SOURCE_DIR}/src/stats/stats_report.h)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${header})
    file(READ ${header} text)
    set(field_regex "X\\([a-z]+, \"([a-z0-9_]+)\"")
    set(lists "")
    foreach(pair IN ITEMS results:RESULT run:RUN facts:FACT)
        string(REPLACE ":" ";" pair ${pair})
        list(GET pair 0 key)
        list(GET pair 1 macro)
        # The macro's lines: its #define and every line after a backslash.
        if(NOT text MATCHES "#define ROOFLINE_${macro}_FIELDS\\(X\\)[^\n]*\\\\\n([^\n]*\\\\\n)*[^\n]*")
            message(FATAL_ERROR "no ROOFLINE_${macro}_FIELDS in ${header}")
        endif()
        string(REGEX MATCHALL "${field_regex}" fields "${CMAKE_MATCH_0}")
        if(NOT fields)
            message(FATAL_ERROR "no field of ROOFLINE_${macro}_FIELDS found in ${header}")
        endif()
        set(names "")
        foreach(field IN LISTS fields)
            string(REGEX MATCH "${field_regex}" _ "${field}")
            list(APPEND names "\"${CMAKE_MATCH_1}\"")
        endforeach()
        list(JOIN names ", " names)
        list(APPEND lists "\"${key}\": [${names}]")
    endforeach()
    list(JOIN lists ",\n " body)
    file(WRITE ${CMAKE_BINARY_DIR}/roofline_fields.json "{${body}}\n")
endfunction()
