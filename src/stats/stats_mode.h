// Statistics mode: each kernel timed in repeated, calibrated samples, with
// minimum, median, mean and maximum per-call times and the rates they give.
// It is opt-in; without its options the program runs the plain sequence.
#ifndef ROOFLINE_STATS_MODE_H
#define ROOFLINE_STATS_MODE_H

#include <stdint.h>

#include "stats_options.h"

// Runs statistics mode on arrays of n elements with `samples` samples per
// kernel and writes its report; a failure ends it through bail_out.
void run_stats(uint64_t n, int samples, const struct stats_options *opts);

#endif
