# The generated code of every program, read back from its disassembly: what
# each kernel build profile must contain (vector width, fused multiply-add,
# the memory traffic of the unoptimised build, scalar sink kernels, the
# vectors per pass that a build's loop pragmas ask for) and a driver that is
# the same code, without VEX encoding, in every program.
#
# Sanitizer instrumentation adds loads, stores and calls to every loop, so the
# counts hold only for the uninstrumented build.
if(ROOFLINE_SANITIZE)
    return()
endif()

if(CMAKE_OBJDUMP)
    set(ROOFLINE_OBJDUMP ${CMAKE_OBJDUMP})
else()
    find_program(ROOFLINE_OBJDUMP objdump REQUIRED)
endif()

set(codegen_script ${CMAKE_CURRENT_SOURCE_DIR}/codegen_check.py)
set(codegen_programs)
foreach(profile IN LISTS ROOFLINE_PROFILES)
    list(APPEND codegen_programs --program ${profile}=$<TARGET_FILE:roofline_${profile}>)
endforeach()

# Every claim of every profile, and the driver's identity across programs.
# The driver objects name the driver's functions.
add_test(NAME codegen_claims
    COMMAND ${Python3_EXECUTABLE} ${codegen_script} --objdump ${ROOFLINE_OBJDUMP}
            --builds ${CMAKE_BINARY_DIR}/roofline_builds.json
            --driver-objects "$<TARGET_OBJECTS:roofline_driver>" ${codegen_programs}
    COMMAND_EXPAND_LISTS)

# The claims applied to programs that break them: each must be reported as
# failed, or the checker could not see the faults it is there to find.
add_test(NAME codegen_negative_control
    COMMAND ${Python3_EXECUTABLE} ${codegen_script} --objdump ${ROOFLINE_OBJDUMP}
            --negative-control ${codegen_programs})

# The instruction model (encoding, loads and stores, stack or array, loop
# element counts) on objdump lines whose answers are known.
add_test(NAME codegen_parser
    COMMAND ${Python3_EXECUTABLE} ${codegen_script} --self-test)
