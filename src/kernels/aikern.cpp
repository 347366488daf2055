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
// chains of sixteen dependent operations per element, bound by the
// arithmetic units: "8 simple" a product chain, which needs a register or two
// per element in flight, and "8 fuseaware" rounds of multiply-then-add, which
// alternate between two kinds of unit and need more elements in flight to
// keep both busy. The kinds want different loop layouts, so a build may
// define ROOFLINE_STREAMING_LOOP, ROOFLINE_CHAIN_LOOP and ROOFLINE_ROUNDS_LOOP
// as loop pragmas for each, and ROOFLINE_SWEEP_LOOP for the sweep's loops
// (below); without them every loop takes the build's general layout.
#ifndef ROOFLINE_STREAMING_LOOP
#define ROOFLINE_STREAMING_LOOP
#endif
#ifndef ROOFLINE_CHAIN_LOOP
#define ROOFLINE_CHAIN_LOOP
#endif
#ifndef ROOFLINE_ROUNDS_LOOP
#define ROOFLINE_ROUNDS_LOOP
#endif
#ifndef ROOFLINE_SWEEP_LOOP
#define ROOFLINE_SWEEP_LOOP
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
        a[i] = a[i] * a[i] * a[i] * a[i] * a[i] * a[i] * a[i] * a[i] * a[i] * a[i] * a[i] * a[i] * a[i] * a[i] * a[i]
               * a[i] * a[i];
}

void kernel_8_1_fuseaware(double *a, double *b, double *c, uint64_t n)
{
    (void)b;
    (void)c;
    ROOFLINE_ROUNDS_LOOP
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

// The sweep: F/2 rounds of x = x * c1 + c2 per element, for F = 2 to 256.
//
// c1 = c2 = 0.5. No compiler may fold a multiplication by 0.5 or an addition
// of 0.5 away (as it may a multiplication by 1 or 2, or an addition of 0),
// and x -> x/2 + 1/2 halves the distance to its fixed point 1 every round:
// from any finite start, above all from the zeros statistics mode runs on,
// the values approach 1 and stay there, finite and normal, whatever the
// round count. The rounds are written out, not looped over, so that every
// build does exactly F/2 multiplications and F/2 additions per element (F/2
// fused multiply-adds where it fuses), with nothing else between them.
static const double sweep_c1 = 0.5;
static const double sweep_c2 = 0.5;

#define SWEEP_ROUND(x) x = x * sweep_c1 + sweep_c2;

// SWEEP_FLOPS_F(round): the rounds of F FLOPs, F/2 times the statements of one round.
#define SWEEP_FLOPS_2(round) round
#define SWEEP_FLOPS_4(round) SWEEP_FLOPS_2(round) SWEEP_FLOPS_2(round)
#define SWEEP_FLOPS_8(round) SWEEP_FLOPS_4(round) SWEEP_FLOPS_4(round)
#define SWEEP_FLOPS_16(round) SWEEP_FLOPS_8(round) SWEEP_FLOPS_8(round)
#define SWEEP_FLOPS_32(round) SWEEP_FLOPS_16(round) SWEEP_FLOPS_16(round)
#define SWEEP_FLOPS_64(round) SWEEP_FLOPS_32(round) SWEEP_FLOPS_32(round)
#define SWEEP_FLOPS_128(round) SWEEP_FLOPS_64(round) SWEEP_FLOPS_64(round)
#define SWEEP_FLOPS_256(round) SWEEP_FLOPS_128(round) SWEEP_FLOPS_128(round)

// Each element's rounds form one dependent chain, and a core keeps its
// multiply and add units busy only with as many chains in flight as their
// latency times their throughput: on a core with two 3-cycle multiply pipes
// and two 3-cycle add pipes, twelve vectors for a separate multiply and add.
// Loop pragmas can ask only for powers of two of vectors per pass, so the
// array is walked as three equal streams side by side (its thirds), each
// element still on its own: four vectors of each stream per pass make twelve
// chains, within the sixteen registers of AVX or SSE2. Each round is written
// for the three streams' elements at once, so that the code generator keeps
// all twelve chains side by side rather than one stream's after another's.
// The one or two elements beyond three equal thirds follow one by one,
// without a loop.
#define ROOFLINE_DEFINE_SWEEP(function, flops)                                                                      \
    __attribute__((always_inline)) static inline void function##_thirds(double *__restrict p, double *__restrict q, \
                                                                        double *__restrict r, uint64_t m)           \
    {                                                                                                               \
        ROOFLINE_SWEEP_LOOP                                                                                         \
        for (uint64_t i = 0; i < m; i++) {                                                                          \
            SWEEP_FLOPS_##flops(SWEEP_ROUND(p[i]) SWEEP_ROUND(q[i]) SWEEP_ROUND(r[i]))                              \
        }                                                                                                           \
    }                                                                                                               \
    void function(double *a, double *b, double *c, uint64_t n)                                                      \
    {                                                                                                               \
        (void)b;                                                                                                    \
        (void)c;                                                                                                    \
        uint64_t m = n / 3;                                                                                         \
        function##_thirds(a, a + m, a + 2 * m, m);                                                                  \
        if (n - 3 * m > 0) {                                                                                        \
            SWEEP_FLOPS_##flops(SWEEP_ROUND(a[3 * m]))                                                              \
        }                                                                                                           \
        if (n - 3 * m > 1) {                                                                                        \
            SWEEP_FLOPS_##flops(SWEEP_ROUND(a[3 * m + 1]))                                                          \
        }                                                                                                           \
    }
#define ROOFLINE_DEFINE_PLAIN(function, flops)
#define ROOFLINE_DEFINE_SINK(function, flops)
#define ROOFLINE_DEFINE_KERNEL(function, label, flops, read, written, bound, set) ROOFLINE_DEFINE_##set(function, flops)
ROOFLINE_KERNELS(ROOFLINE_DEFINE_KERNEL)
}
