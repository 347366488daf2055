// The arithmetic-intensity kernels. This header is the one place that states
// what each kernel computes and what it costs per element; the cost table
// below repeats those figures in a form the program can read.
//
// Every kernel takes the same arguments (a, b, c, n), uses the arrays it names,
// ignores the others, and walks i = 0 .. n-1 in ascending order. The arrays may
// overlap and need no particular alignment. Each kernel is a plain scalar loop;
// vector width, loop layout and fused multiply-add come from how this module
// is compiled.
#ifndef ROOFLINE_AIKERN_H
#define ROOFLINE_AIKERN_H

#include <stdint.h>

extern "C" {

// a[i] = a[i] * a[i]: 1 FLOP, 8 B read + 8 B written per element
void kernel_1_16_simple(double *a, double *b, double *c, uint64_t n);

// a[i] = a[i] * b[i] + c[i]: 2 FLOPs, 24 B read + 8 B written per element
void kernel_1_16_fuseaware(double *a, double *b, double *c, uint64_t n);

// a[i] = a[i] * a[i] * ... * a[i] (17 factors, left to right):
// 16 FLOPs, 8 B read + 8 B written per element
void kernel_8_1_simple(double *a, double *b, double *c, uint64_t n);

// eight rounds of a[i] = a[i] * a[i] + a[i]: 16 FLOPs, 8 B read + 8 B written per element
void kernel_8_1_fuseaware(double *a, double *b, double *c, uint64_t n);

// sink = a[i] * a[i] into a volatile local: 1 FLOP, 8 B read per element
void kernel_1_8_vo_dangerous(double *a, double *b, double *c, uint64_t n);

// sink = a[i] * b[i] into a volatile local: 1 FLOP, 16 B read per element
void kernel_1_16_simple_dangerous(double *a, double *b, double *c, uint64_t n);

// sink = a[i] * ... * a[i] (8 factors, left to right) into a volatile local:
// 7 FLOPs, 8 B read per element
void kernel_8_1_simple_dangerous(double *a, double *b, double *c, uint64_t n);

}

// The cost of one element of each kernel, as stated above. Rates and
// intensities are always worked out from these figures, never from a label.
struct kernel_cost {
    const char *name;
    int flops;
    int bytes_read;
    int bytes_written;
};

// Indices into kernel_costs, in the table's order.
enum kernel_id {
    KERNEL_1_16_SIMPLE,
    KERNEL_1_16_FUSEAWARE,
    KERNEL_8_1_SIMPLE,
    KERNEL_8_1_FUSEAWARE,
    KERNEL_1_8_VO_DANGEROUS,
    KERNEL_1_16_SIMPLE_DANGEROUS,
    KERNEL_8_1_SIMPLE_DANGEROUS,
    KERNEL_COUNT,
};

static const struct kernel_cost kernel_costs[KERNEL_COUNT] = {
    {"kernel_1_16_simple", 1, 8, 8},
    {"kernel_1_16_fuseaware", 2, 24, 8},
    {"kernel_8_1_simple", 16, 8, 8},
    {"kernel_8_1_fuseaware", 16, 8, 8},
    {"kernel_1_8_vo_dangerous", 1, 8, 0},
    {"kernel_1_16_simple_dangerous", 1, 16, 0},
    {"kernel_8_1_simple_dangerous", 7, 8, 0},
};

#endif
