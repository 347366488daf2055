// The plain run: the two announcements, the arrays, the warm-up and the five
// kernels of the plain set, each timed once with the wall clock and reported
// on one line.
#ifndef ROOFLINE_PLAIN_RUN_H
#define ROOFLINE_PLAIN_RUN_H

#include <stdint.h>

// Runs the sequence on arrays of n elements, announcing `runs` as the run
// count; a failure (allocation, clock) ends it through bail_out.
void run_plain(uint64_t n, int runs);

#endif
