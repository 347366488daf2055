// Refusing arrays that the machine cannot hold. Linux grants allocations
// beyond physical memory and later kills the process, or swaps for minutes,
// when the pages are first touched; a benchmark must say no up front instead.
#ifndef ROOFLINE_MEMORY_LIMIT_H
#define ROOFLINE_MEMORY_LIMIT_H

#include <stdint.h>

// Physical memory of this machine in bytes (0 when it cannot be read).
uint64_t physical_memory_bytes(void);

// Whether `count` arrays of `n` binary64 values fit in `memory_bytes`, with
// every product formed without overflow. A memory size of 0 means unknown:
// nothing is refused on a guess then.
bool arrays_fit_in_memory(uint64_t n, uint64_t count, uint64_t memory_bytes);

#endif
