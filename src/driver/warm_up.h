// The cache warm-up, which the plain run and statistics mode share: every
// element of the three arrays doubled, once.
#ifndef ROOFLINE_WARM_UP_H
#define ROOFLINE_WARM_UP_H

#include <stdint.h>

// The warm-up's work on element i. Doubling changes no zero, so the timed
// kernels still start from zero-filled arrays.
static inline void warm_up_element(double *a, double *b, double *c, uint64_t i)
{
    a[i] = 2.0 * a[i];
    b[i] = 2.0 * b[i];
    c[i] = 2.0 * c[i];
}

// The plain run's warm-up: every element of a, b and c in one OpenMP
// parallel loop with the static schedule.
void testkern(double *a, double *b, double *c, uint64_t n);

#endif
