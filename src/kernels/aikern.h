// The arithmetic-intensity kernels. This header is the one place that states
// what each kernel computes and what it costs per element: one row of
// ROOFLINE_KERNELS per kernel, from which the declarations, the ids, the cost
// table and statistics mode's list of kernels are all generated.
//
// Every kernel takes the same arguments (a, b, c, n), uses the arrays it names,
// ignores the others, and walks i = 0 .. n-1. The arrays may overlap and need
// no particular alignment. Each kernel is a plain scalar loop; vector width,
// loop layout and fused multiply-add come from how this module is compiled.
#ifndef ROOFLINE_AIKERN_H
#define ROOFLINE_AIKERN_H

#include <stdint.h>

// What limits a kernel once its arrays are out of L1: memory bandwidth, the
// arithmetic units, or either, depending on where the build's ridge lies
// (the sweep, which traces the roof across intensities).
enum kernel_bound { KERNEL_BOUND_MEMORY, KERNEL_BOUND_COMPUTE, KERNEL_BOUND_EITHER };

// Which runs time a kernel: the plain run's five (in its order, under its
// labels, and statistics mode's default), the two sink kernels it leaves out
// (statistics mode with --all), and the sweep (statistics mode with --sweep).
enum kernel_set { KERNEL_SET_PLAIN, KERNEL_SET_SINK, KERNEL_SET_SWEEP };

// X(function, label, FLOPs, bytes read, bytes written, bound, set), per
// element, with what the kernel computes in the comment above its row. The
// sweep's kernels do F/2 rounds of a[i] = a[i] * 0.5 + 0.5 for F FLOPs per
// element, in place: 8 B read and 8 B written whatever F, so F/16 FLOPs per
// byte. Each round's multiply and add stay two operations, or one fused
// multiply-add in a build that fuses.
#define ROOFLINE_KERNELS(X)                                                          \
    /* a[i] = a[i] * a[i] */                                                         \
    X(kernel_1_16_simple, "1/16 simple", 1, 8, 8, MEMORY, PLAIN)                     \
    /* a[i] = a[i] * b[i] + c[i] */                                                  \
    X(kernel_1_16_fuseaware, "1/16 fuseaware", 2, 24, 8, MEMORY, PLAIN)              \
    /* a[i] = a[i] * a[i] * ... * a[i] (17 factors, left to right) */                \
    X(kernel_8_1_simple, "8 simple", 16, 8, 8, COMPUTE, PLAIN)                       \
    /* eight rounds of a[i] = a[i] * a[i] + a[i] */                                  \
    X(kernel_8_1_fuseaware, "8 fuseaware", 16, 8, 8, COMPUTE, PLAIN)                 \
    /* sink = a[i] * a[i] into a volatile local */                                   \
    X(kernel_1_8_vo_dangerous, "1/8 vo", 1, 8, 0, MEMORY, PLAIN)                     \
    /* sink = a[i] * b[i] into a volatile local */                                   \
    X(kernel_1_16_simple_dangerous, "1/16 simple dangerous", 1, 16, 0, MEMORY, SINK) \
    /* sink = a[i] * ... * a[i] (8 factors, left to right) into a volatile local */  \
    X(kernel_8_1_simple_dangerous, "8 simple dangerous", 7, 8, 0, COMPUTE, SINK)     \
    /* 1 round of a[i] = a[i] * 0.5 + 0.5 */                                         \
    X(kernel_1_8_sweep, "1/8 sweep", 2, 8, 8, EITHER, SWEEP)                         \
    /* 2 rounds */                                                                   \
    X(kernel_1_4_sweep, "1/4 sweep", 4, 8, 8, EITHER, SWEEP)                         \
    /* 4 rounds */                                                                   \
    X(kernel_1_2_sweep, "1/2 sweep", 8, 8, 8, EITHER, SWEEP)                         \
    /* 8 rounds */                                                                   \
    X(kernel_1_1_sweep, "1 sweep", 16, 8, 8, EITHER, SWEEP)                          \
    /* 16 rounds */                                                                  \
    X(kernel_2_1_sweep, "2 sweep", 32, 8, 8, EITHER, SWEEP)                          \
    /* 32 rounds */                                                                  \
    X(kernel_4_1_sweep, "4 sweep", 64, 8, 8, EITHER, SWEEP)                          \
    /* 64 rounds */                                                                  \
    X(kernel_8_1_sweep, "8 sweep", 128, 8, 8, EITHER, SWEEP)                         \
    /* 128 rounds */                                                                 \
    X(kernel_16_1_sweep, "16 sweep", 256, 8, 8, EITHER, SWEEP)

extern "C" {

#define ROOFLINE_DECLARE_KERNEL(function, ...) void function(double *a, double *b, double *c, uint64_t n);
ROOFLINE_KERNELS(ROOFLINE_DECLARE_KERNEL)
#undef ROOFLINE_DECLARE_KERNEL
}

// Indices into kernel_costs, in the table's order: kernel_1_16_simple_id, ...
enum kernel_id {
#define ROOFLINE_KERNEL_ID(function, ...) function##_id,
    ROOFLINE_KERNELS(ROOFLINE_KERNEL_ID)
#undef ROOFLINE_KERNEL_ID
        KERNEL_COUNT,
};

// The cost of one element of each kernel, as its row states it. Rates and
// intensities are always worked out from these figures, never from a label.
struct kernel_cost {
    const char *name;
    const char *label;
    int flops;
    int bytes_read;
    int bytes_written;
    enum kernel_bound bound;
    enum kernel_set set;
};

static const struct kernel_cost kernel_costs[KERNEL_COUNT] = {
#define ROOFLINE_KERNEL_COST(function, label, flops, read, written, bound, set) \
    {#function, label, flops, read, written, KERNEL_BOUND_##bound, KERNEL_SET_##set},
    ROOFLINE_KERNELS(ROOFLINE_KERNEL_COST)
#undef ROOFLINE_KERNEL_COST
};

#endif
