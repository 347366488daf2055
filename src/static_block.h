// The contiguous block of n elements that thread t of a team of T takes under
// OpenMP's static schedule without a chunk size: the first n mod T threads
// take one element more than the rest. Statistics mode splits every kernel
// call this way, so each thread works on the elements the warm-up gave it.
#ifndef ROOFLINE_STATIC_BLOCK_H
#define ROOFLINE_STATIC_BLOCK_H

#include <stdint.h>

static inline void static_block(uint64_t n, uint64_t threads, uint64_t t, uint64_t *begin, uint64_t *count)
{
    uint64_t q = n / threads;
    uint64_t r = n % threads;
    if (t < r) {
        *count = q + 1;
        *begin = t * (q + 1);
    } else {
        *count = q;
        *begin = t * q + r;
    }
}

#endif
