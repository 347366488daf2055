// The plain run sequence and its wall-clock timer.
//
// This file is compiled once, for the baseline x86-64 instruction set, and
// linked unchanged into every program; only the kernel module differs.
#include "plain_run.h"

#include <stdio.h>
#include <sys/time.h>

#include "aikern.h"
#include "arrays.h"
#include "errors.h"
#include "warm_up.h"

// Wall-clock time in seconds, at the microsecond resolution of gettimeofday.
static double mysecond(void)
{
    struct timeval tp;
    if (gettimeofday(&tp, NULL) != 0)
        bail_out("Time measurement impossible. gettimeofday error");
    return (double)tp.tv_usec * 1.e-6 + (double)tp.tv_sec;
}

static void report(double t0, double t1)
{
    double elapsed = t1 - t0;
    printf("Cache warming took %.4f microseconds = %.4f seconds (with test AI of 1/16 FLOPs/Byte)\n", 1e6 * elapsed,
           elapsed);
}

void run_plain(uint64_t n, int runs)
{
    printf("Will run with array sizes of %zu\n", (size_t)n);
    printf("Will calculate min, max, avg for %d runs\n", runs);

    double *a, *b, *c;
    allocate_arrays(n, false, &a, &b, &c);

    puts("Allocated 3 arrays");
    puts("Filling arrays with dummy values");
    puts("Warming up cache");

    double t0, t1;

    t0 = mysecond();
    testkern(a, b, c, n);
    t1 = mysecond();
    report(t0, t1);

    // One section per kernel of the plain set, in the table's order, each
    // kernel called by name. Labels and report lines are printed outside the
    // timed interval.
#define ROOFLINE_PLAIN_SECTION(function, label, flops, read, written, bound, set) \
    if (KERNEL_SET_##set == KERNEL_SET_PLAIN) {                                   \
        puts(label);                                                              \
        t0 = mysecond();                                                          \
        function(a, b, c, n);                                                     \
        t1 = mysecond();                                                          \
        report(t0, t1);                                                           \
    }
    ROOFLINE_KERNELS(ROOFLINE_PLAIN_SECTION)
#undef ROOFLINE_PLAIN_SECTION
}
