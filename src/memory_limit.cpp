#include "memory_limit.h"

#include <errno.h>
#include <unistd.h>

uint64_t physical_memory_bytes(void)
{
    // sysconf reports failure through errno; the driver's error report reads
    // errno, so a successful query leaves it as it was.
    int saved_errno = errno;
    long pages = sysconf(_SC_PHYS_PAGES);
    long page_size = sysconf(_SC_PAGESIZE);
    errno = saved_errno;
    if (pages <= 0 || page_size <= 0)
        return 0;
    uint64_t bytes;
    if (__builtin_mul_overflow((uint64_t)pages, (uint64_t)page_size, &bytes))
        return UINT64_MAX;
    return bytes;
}

bool arrays_fit_in_memory(uint64_t n, uint64_t count, uint64_t memory_bytes)
{
    if (memory_bytes == 0)
        return true;
    uint64_t bytes;
    if (__builtin_mul_overflow(n, (uint64_t)sizeof(double), &bytes)
        || __builtin_mul_overflow(bytes, count, &bytes))
        return false;
    return bytes <= memory_bytes;
}
