// The three arrays every run works on.
#ifndef ROOFLINE_ARRAYS_H
#define ROOFLINE_ARRAYS_H

#include <stdint.h>

// Allocates the three zero-filled arrays of n binary64 values, each aligned
// as the allocator gives or, with huge_pages, in a mapping of its own on a
// 2 MiB boundary, of whole 2 MiB, advised for 2 MiB pages (huge_pages.h); or
// reports the failure through bail_out.
void allocate_arrays(uint64_t n, bool huge_pages, double **a, double **b, double **c);

#endif
