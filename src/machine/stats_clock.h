// Time and clock-rate facts for the statistics header: the monotonic clock the
// statistics are timed with, how finely it ticks, and the rate the core runs
// at under load. Compiled for the baseline x86-64 instruction set.
//
// None of these functions changes errno: the driver's error report prints it.
#ifndef ROOFLINE_STATS_CLOCK_H
#define ROOFLINE_STATS_CLOCK_H

#include <stdint.h>

// CLOCK_MONOTONIC in seconds: immune to wall-clock steps, so intervals taken
// from it are never negative.
double monotonic_seconds(void);

// The smallest non-zero difference seen between consecutive reads of the
// monotonic clock: its tick, or the cost of one read where that is larger.
// Takes a few thousand reads (well under a millisecond).
double timer_resolution_seconds(void);

// The core's clock in GHz, measured over a chain of dependent integer
// additions (about 15 ms). 0 if the interval could not be timed.
double measure_clock_ghz(void);

// One timed run of that chain, iterations x 100 additions long, on the
// calling thread: the clock in GHz over it, 0 if it could not be timed.
double add_chain_ghz(uint64_t iterations);

#endif
