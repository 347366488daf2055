#include "stats_clock.h"

#include <errno.h>
#include <stdint.h>
#include <time.h>

// CLOCK_MONOTONIC cannot fail on Linux; the zeroed timespec still gives a
// defined value if it ever did.
static int64_t monotonic_nanoseconds(void)
{
    struct timespec ts = {0, 0};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000000000 + (int64_t)ts.tv_nsec;
}

double monotonic_seconds(void)
{
    int saved_errno = errno;
    int64_t ns = monotonic_nanoseconds();
    errno = saved_errno;
    return (double)ns * 1e-9;
}

double timer_resolution_seconds(void)
{
    int saved_errno = errno;
    // A read of the vDSO clock costs 15-50 ns, so 4000 reads take about
    // 0.1 ms. Differences are taken in integer nanoseconds: a double of
    // seconds since boot would round the last few of them away.
    const int reads = 4000;
    int64_t smallest = 0;
    int64_t previous = monotonic_nanoseconds();
    for (int i = 0; i < reads; i++) {
        int64_t now = monotonic_nanoseconds();
        int64_t step = now - previous;
        if (step > 0 && (smallest == 0 || step < smallest))
            smallest = step;
        previous = now;
    }
    // A clock that did not advance in all those reads ticks more coarsely
    // than they lasted; its own stated resolution is then the best answer.
    if (smallest == 0) {
        struct timespec res = {0, 0};
        if (clock_getres(CLOCK_MONOTONIC, &res) == 0)
            smallest = (int64_t)res.tv_sec * 1000000000 + (int64_t)res.tv_nsec;
    }
    errno = saved_errno;
    return (double)smallest * 1e-9;
}

// Additions in one pass of the chain loop: two per repetition of the pair.
constexpr int add_pairs_per_iteration = 50;
constexpr uint64_t adds_per_iteration = 2 * add_pairs_per_iteration;

// Runs iterations * adds_per_iteration additions, each consuming the result of
// the one before: `a += b` then `b += a`, alternating. Register-to-register
// additions of values the processor cannot know keep the chain honest; newer
// Intel renamers fold additions of small immediates into each other, which
// would let a chain of `add $1` run faster than one per cycle. The loop's own
// `dec`/`jnz` is independent of the chain and runs beside it.
//
// The "memory" clobber keeps the compiler from moving the chain across the
// clock reads around it.
static void run_add_chain(uint64_t iterations)
{
    uint64_t a = 1, b = 1;
    __asm__ volatile("1:\n\t"
                     ".rept %c[pairs]\n\t"
                     "add %[b], %[a]\n\t"
                     "add %[a], %[b]\n\t"
                     ".endr\n\t"
                     "dec %[n]\n\t"
                     "jnz 1b"
                     : [a] "+r"(a), [b] "+r"(b), [n] "+r"(iterations)
                     : [pairs] "i"(add_pairs_per_iteration)
                     : "cc", "memory");
}

// The clock is measured as cycles over time, where the cycle count comes from
// the latency of a dependent chain: an integer addition between registers
// takes exactly one cycle on every x86-64 core, so a chain of N of them takes
// N cycles however wide the core is. The rate found is the one the core runs
// at while busy, turbo included, which is the rate the kernels run at; it is
// not the nominal rate in the model name.
double add_chain_ghz(uint64_t iterations)
{
    int saved_errno = errno;
    int64_t t0 = monotonic_nanoseconds();
    run_add_chain(iterations);
    int64_t t1 = monotonic_nanoseconds();
    errno = saved_errno;
    if (t1 <= t0)
        return 0.0;
    // Cycles per nanosecond is GHz.
    return (double)(iterations * adds_per_iteration) / (double)(t1 - t0);
}

// 80000 iterations are 8 million cycles: 2.3 ms at 3.5 GHz, long against the
// timer's tens of nanoseconds. One run goes untimed first so that the core
// has left its idle clock; the fastest of the timed runs is the one least
// disturbed by interrupts and by other processes.
double measure_clock_ghz(void)
{
    const uint64_t iterations = 80000;
    const int timed_runs = 5;

    run_add_chain(iterations);  // untimed: clock ramp-up
    double fastest = 0.0;
    for (int run = 0; run < timed_runs; run++) {
        double ghz = add_chain_ghz(iterations);
        if (ghz > fastest)
            fastest = ghz;
    }
    return fastest;
}
