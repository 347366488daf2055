#include "arrays.h"

#include <errno.h>
#include <stdlib.h>

#include "errors.h"
#include "huge_pages.h"
#include "memory_limit.h"

// One array of n zeroed binary64 values. Zeroed storage gives every run the
// same contents and never a subnormal value. calloc refuses a byte count that
// overflows. Arrays for huge pages come from an anonymous mapping, which is
// zero-filled and stays untouched until the warm-up.
static double *zeroed_array(uint64_t n, bool huge_pages)
{
    if (!huge_pages)
        return (double *)calloc(n, sizeof(double));
    uint64_t bytes;
    if (__builtin_mul_overflow(n, (uint64_t)sizeof(double), &bytes)) {
        errno = ENOMEM;
        return NULL;
    }
    return (double *)map_huge_page_span(bytes);
}

// Arrays that would not fit in the memory this process can get (available
// memory, and its cgroup's limit) are refused the same way as arrays the
// allocator refuses, before anything is granted.
void allocate_arrays(uint64_t n, bool huge_pages, double **a, double **b, double **c)
{
    *a = *b = *c = NULL;
    if (arrays_fit_in_memory(n, 3, obtainable_memory_bytes(&system_memory_files, physical_memory_bytes()))) {
        *a = zeroed_array(n, huge_pages);
        *b = zeroed_array(n, huge_pages);
        *c = zeroed_array(n, huge_pages);
    } else {
        errno = ENOMEM;
    }
    if (*a == NULL || *b == NULL || *c == NULL)
        bail_out("One of the mallocs failed\n. a = %p, b=%p, c=%p", (void *)*a, (void *)*b, (void *)*c);
}
