#include "warm_up.h"

// Cache warm-up: one parallel pass that doubles every element of the three
// arrays, so that the timed kernels start with them as cache-resident as their
// size allows. The static schedule gives each thread one contiguous block.
void testkern(double *a, double *b, double *c, uint64_t n)
{
#pragma omp parallel for schedule(static)
    for (uint64_t i = 0; i < n; i++)
        warm_up_element(a, b, c, i);
}
