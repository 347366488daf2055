// The kernel module: the only source compiled once per build profile.
//
// The loops are written so that every operand names the array element itself
// and every round of an in-place kernel assigns to it. An optimising build keeps
// the element in a register; the unoptimised build loads it once per operand
// and stores it once per assignment, and that is the memory traffic it measures.
// Product chains are written left to right and must stay that way: nothing in
// any profile may regroup them.
#include "aikern.h"

// The two "1/16" kernels are streaming loops: one pass over their arrays with
// one or two operations per element, bound by memory. The two "8" kernels are
// chain loops: sixteen dependent operations per element, bound by the
// arithmetic units. The two kinds want different loop layouts, so a build may
// define ROOFLINE_STREAMING_LOOP and ROOFLINE_CHAIN_LOOP as loop pragmas for
// each kind; without them every loop takes the build's general layout.
#ifndef ROOFLINE_STREAMING_LOOP
#define ROOFLINE_STREAMING_LOOP
#endif
#ifndef ROOFLINE_CHAIN_LOOP
#define ROOFLINE_CHAIN_LOOP
#endif

extern "C" {

void kernel_1_16_simple(double *a, double *b, double *c, uint64_t n)
{
    (void)b;
    (void)c;
    ROOFLINE_STREAMING_LOOP
    for (uint64_t i = 0; i < n; i++)
        a[i] = a[i] * a[i];
}

void kernel_1_16_fuseaware(double *a, double *b, double *c, uint64_t n)
{
    ROOFLINE_STREAMING_LOOP
    for (uint64_t i = 0; i < n; i++)
        a[i] = a[i] * b[i] + c[i];
}

void kernel_8_1_simple(double *a, double *b, double *c, uint64_t n)
{
    (void)b;
    (void)c;
    ROOFLINE_CHAIN_LOOP
    for (uint64_t i = 0; i < n; i++)
        a[i] = a[i] * a[i] * a[i] * a[i] * a[i] * a[i] * a[i] * a[i] * a[i]
             * a[i] * a[i] * a[i] * a[i] * a[i] * a[i] * a[i] * a[i];
}

void kernel_8_1_fuseaware(double *a, double *b, double *c, uint64_t n)
{
    (void)b;
    (void)c;
    ROOFLINE_CHAIN_LOOP
    for (uint64_t i = 0; i < n; i++) {
        a[i] = a[i] * a[i] + a[i];
        a[i] = a[i] * a[i] + a[i];
        a[i] = a[i] * a[i] + a[i];
        a[i] = a[i] * a[i] + a[i];
        a[i] = a[i] * a[i] + a[i];
        a[i] = a[i] * a[i] + a[i];
        a[i] = a[i] * a[i] + a[i];
        a[i] = a[i] * a[i] + a[i];
    }
}

// The sink kernels store each result into a volatile local: the store cannot be
// removed, so neither can the loads and the arithmetic that feed it, although
// nothing ever reads the result.

void kernel_1_8_vo_dangerous(double *a, double *b, double *c, uint64_t n)
{
    (void)b;
    (void)c;
    [[maybe_unused]] volatile double sink = 0.0;
    for (uint64_t i = 0; i < n; i++)
        sink = a[i] * a[i];
}

void kernel_1_16_simple_dangerous(double *a, double *b, double *c, uint64_t n)
{
    (void)c;
    [[maybe_unused]] volatile double sink = 0.1;
    for (uint64_t i = 0; i < n; i++)
        sink = a[i] * b[i];
}

void kernel_8_1_simple_dangerous(double *a, double *b, double *c, uint64_t n)
{
    (void)b;
    (void)c;
    [[maybe_unused]] volatile double sink = 0.1;
    for (uint64_t i = 0; i < n; i++)
        sink = a[i] * a[i] * a[i] * a[i] * a[i] * a[i] * a[i] * a[i];
}

}
