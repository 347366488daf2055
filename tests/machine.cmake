# The machine facts of the statistics header: processor model, CPUs, caches,
# timer resolution and clock rate. The two modules are compiled straight into
# the test, with the driver's baseline options, as they are in the programs.
roofline_add_unit_test(machine_info_test machine_info SOURCES machine/machine_info.cpp machine/stats_clock.cpp)
