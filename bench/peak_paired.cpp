// One process, one thread or a team: the builds' own "8 simple" and "8
// fuseaware" loops on a 16 kB array (each thread's own), and loops of
// independent multiplies, of
// independent multiplies and adds, and of independent fused multiply-adds
// at each vector width (the pipes' peaks), timed in turn, sample by sample,
// in rounds. Built and run by bench/peak_paired.py, which links in each
// build's kernel object with its symbols prefixed by the build's name and
// names them in LOOPS (a list of X(build, width, fused) entries).
//
// A peak taken as pipes times lanes times a clock carries every error of
// the clock; here each build's loop and the peak loop of its width run
// within a second of each other on the same core (or team), so their
// ratio within a round is the share of the pipes the build's loop keeps
// busy, whatever the clock did.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <omp.h>

#include <string>
#include <vector>

#include "paired_rounds.h"

#define X(build, width, fused)                                                         \
    extern "C" void build##_kernel_8_1_simple(double *, double *, double *, uint64_t); \
    extern "C" void build##_kernel_8_1_fuseaware(double *, double *, double *, uint64_t);
LOOPS
#undef X

// Sixteen independent chains a pass, every vector register of SSE2 and
// AVX: enough for two pipes of up to eight cycles' latency, or four of up
// to four. Each chain works on itself alone, so that no register holds a
// constant: a multiply chain squares 1.0, an add chain doubles 0.0, a
// fused chain takes x * x + x of 0.0, and every value stays put. The
// multiply-add loop alternates multiply and add chains, eight of each. The
// whole loop is one asm statement, so that nothing the compiler places
// between passes can take those registers.
#define CHAINS(a, b)                                                                                               \
    a(0) "\n\t" b(1) "\n\t" a(2) "\n\t" b(3) "\n\t" a(4) "\n\t" b(5) "\n\t" a(6) "\n\t" b(7) "\n\t" a(8) "\n\t" b( \
        9) "\n\t" a(10) "\n\t" b(11) "\n\t" a(12) "\n\t" b(13) "\n\t" a(14) "\n\t" b(15) "\n\t"
// The even registers start at %1, the odd ones at %2.
#define EVEN_ODD(even, odd)                                                                                    \
    even(0) "\n\t" odd(1) "\n\t" even(2) "\n\t" odd(3) "\n\t" even(4) "\n\t" odd(5) "\n\t" even(6) "\n\t" odd( \
        7) "\n\t" even(8) "\n\t" odd(9) "\n\t" even(10) "\n\t" odd(11) "\n\t" even(12) "\n\t" odd(13) "\n\t" even(14) "\n\t" odd(15) "\n\t"
#define SET1_128(i) "movddup %1, %%xmm" #i
#define SET2_128(i) "movddup %2, %%xmm" #i
#define SET1_256(i) "vbroadcastsd %1, %%ymm" #i
#define SET2_256(i) "vbroadcastsd %2, %%ymm" #i
#define SET1_512(i) "vbroadcastsd %1, %%zmm" #i
#define SET2_512(i) "vbroadcastsd %2, %%zmm" #i

#define PEAK_LOOP(name, width, even_start, odd_start, body, flops_a_pass)                                           \
    static double name(uint64_t passes)                                                                             \
    {                                                                                                               \
        static const double even = even_start, odd = odd_start;                                                     \
        uint64_t left = passes;                                                                                     \
        __asm__ volatile(EVEN_ODD(SET1_##width, SET2_##width) "1:\n\t" body "dec %0\n\tjnz 1b\n\tvzeroupper"        \
                         : "+r"(left)                                                                               \
                         : "m"(even), "m"(odd)                                                                      \
                         : "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9", "xmm10", \
                           "xmm11", "xmm12", "xmm13", "xmm14", "xmm15", "cc", "memory");                            \
        return (double)(flops_a_pass) * (double)passes;                                                             \
    }

#define MULSD(i) "vmulsd %%xmm" #i ", %%xmm" #i ", %%xmm" #i
#define FMASD(i) "vfmadd231sd %%xmm" #i ", %%xmm" #i ", %%xmm" #i
#define MULPD2(i) "mulpd %%xmm" #i ", %%xmm" #i
#define ADDPD2(i) "addpd %%xmm" #i ", %%xmm" #i
#define MULPD4(i) "vmulpd %%ymm" #i ", %%ymm" #i ", %%ymm" #i
#define ADDPD4(i) "vaddpd %%ymm" #i ", %%ymm" #i ", %%ymm" #i
#define FMAPD4(i) "vfmadd231pd %%ymm" #i ", %%ymm" #i ", %%ymm" #i
#define MULPD8(i) "vmulpd %%zmm" #i ", %%zmm" #i ", %%zmm" #i
#define FMAPD8(i) "vfmadd231pd %%zmm" #i ", %%zmm" #i ", %%zmm" #i

PEAK_LOOP(mul_64, 256, 1.0, 1.0, CHAINS(MULSD, MULSD), 16)
PEAK_LOOP(fma_64, 256, 0.0, 0.0, CHAINS(FMASD, FMASD), 32)
PEAK_LOOP(mul_128, 128, 1.0, 1.0, CHAINS(MULPD2, MULPD2), 32)
PEAK_LOOP(muladd_128, 128, 1.0, 0.0, CHAINS(MULPD2, ADDPD2), 32)
PEAK_LOOP(mul_256, 256, 1.0, 1.0, CHAINS(MULPD4, MULPD4), 64)
PEAK_LOOP(muladd_256, 256, 1.0, 0.0, CHAINS(MULPD4, ADDPD4), 64)
PEAK_LOOP(fma_256, 256, 0.0, 0.0, CHAINS(FMAPD4, FMAPD4), 128)
PEAK_LOOP(mul_512, 512, 1.0, 1.0, CHAINS(MULPD8, MULPD8), 128)
PEAK_LOOP(fma_512, 512, 0.0, 0.0, CHAINS(FMAPD8, FMAPD8), 256)

typedef void kernel_fn(double *, double *, double *, uint64_t);
typedef double peak_fn(uint64_t);

static const uint64_t N = 2048;  // 16 kB: the kernels' arrays stay in L1
// Each thread's array, first touched by that thread. They hold zeros, as
// statistics mode's do: every kernel keeps them zeros, and no value turns
// subnormal.
static std::vector<double *> arrays;

struct loop {
    std::string name;
    kernel_fn *kernel;  // a build's kernel, 16 FLOPs an element, or
    peak_fn *peak;      // a peak loop
    std::string against;
    uint64_t calls;
    std::vector<double> gflops;  // one per round
};

// One sample: GFLOP/s of the whole team over `calls` calls (a peak loop:
// passes) by every thread, from the first thread's start after the
// barrier to the last one's finish, as the program's team samples are
// timed.
static double sample(const loop &l)
{
    int threads = (int)arrays.size();
    std::vector<double> start(threads), finish(threads);
    double flops = 0.0;
#pragma omp parallel num_threads(threads)
    {
        int t = omp_get_thread_num();
        double *a = arrays[t];
#pragma omp barrier
        start[t] = now();
        double done;
        if (l.kernel) {
            for (uint64_t k = 0; k < l.calls; k++) {
                l.kernel(a, a, a, N);
                __asm__ volatile("" ::: "memory");
            }
            done = 16.0 * (double)N * (double)l.calls;
        } else {
            done = l.peak(l.calls);
        }
        finish[t] = now();
#pragma omp master
        flops = done * threads;
    }
    double first = *std::min_element(start.begin(), start.end());
    double last = *std::max_element(finish.begin(), finish.end());
    return flops / (last - first) / 1e9;
}

int main(int argc, char **argv)
{
    if (argc != 6) {
        fprintf(stderr, "usage: %s ROUNDS SAMPLES SAMPLE_SECONDS WIDEST THREADS\n", argv[0]);
        return 2;
    }
    int rounds = atoi(argv[1]);
    int samples = atoi(argv[2]);
    double sample_time = atof(argv[3]);
    int widest = atoi(argv[4]);  // doubles a vector of the widest peak loop this processor runs
    int threads = atoi(argv[5]);
    if (rounds < 1 || samples < 1 || !(sample_time > 0.0) || threads < 1) {
        fprintf(stderr, "%s: ROUNDS, SAMPLES and THREADS must be 1 or more, SAMPLE_SECONDS above 0\n", argv[0]);
        return 2;
    }
    arrays.resize(threads);
    int started = 0;
#pragma omp parallel num_threads(threads)
    {
#pragma omp master
        started = omp_get_num_threads();
        double *a = (double *)aligned_alloc(64, N * sizeof(double));
        if (a != nullptr)
            for (uint64_t i = 0; i < N; i++)
                a[i] = 0.0;
        arrays[omp_get_thread_num()] = a;
    }
    if (started != threads) {
        fprintf(stderr, "%s: asked for %d threads, the OpenMP runtime started %d\n", argv[0], threads, started);
        return 1;
    }
    for (double *a : arrays)
        if (a == nullptr) {
            fprintf(stderr, "%s: cannot hold the arrays\n", argv[0]);
            return 1;
        }
    std::vector<loop> loops;
    // Each build's loops against the peak of its width: "8 simple" against
    // the multiplies', "8 fuseaware" against the fused multiply-adds' where
    // the build fuses, the multiplies' and adds' where it does not.
    const char *mul_of[9] = {0, "mul 64-bit", "mul 128-bit", 0, "mul 256-bit", 0, 0, 0, "mul 512-bit"};
    const char *fused_of[9] = {0, "fma 64-bit", 0, 0, "fma 256-bit", 0, 0, 0, "fma 512-bit"};
    const char *muladd_of[9] = {0, 0, "mul+add 128-bit", 0, "mul+add 256-bit", 0, 0, 0, 0};
#define X(build, width, fused)                                                                       \
    loops.push_back({#build " 8 simple", build##_kernel_8_1_simple, nullptr, mul_of[width], 1, {}}); \
    loops.push_back({#build " 8 fuseaware",                                                          \
                     build##_kernel_8_1_fuseaware,                                                   \
                     nullptr,                                                                        \
                     (fused) ? fused_of[width] : muladd_of[width],                                   \
                     1,                                                                              \
                     {}});
    LOOPS
#undef X
    size_t builds = loops.size();
    loops.push_back({"mul 64-bit", nullptr, mul_64, "", 1, {}});
    loops.push_back({"fma 64-bit", nullptr, fma_64, "", 1, {}});
    loops.push_back({"mul 128-bit", nullptr, mul_128, "", 1, {}});
    loops.push_back({"mul+add 128-bit", nullptr, muladd_128, "", 1, {}});
    if (widest >= 4) {
        loops.push_back({"mul 256-bit", nullptr, mul_256, "", 1, {}});
        loops.push_back({"mul+add 256-bit", nullptr, muladd_256, "", 1, {}});
        loops.push_back({"fma 256-bit", nullptr, fma_256, "", 1, {}});
    }
    if (widest >= 8) {
        loops.push_back({"mul 512-bit", nullptr, mul_512, "", 1, {}});
        loops.push_back({"fma 512-bit", nullptr, fma_512, "", 1, {}});
    }
    // Each loop's calls a sample: the fewest that take sample_time.
    for (auto &l : loops)
        for (;;) {
            double start = now();
            sample(l);
            if (now() - start >= sample_time)
                break;
            l.calls *= 2;
        }
    // Rounds in a shuffled order of their own, each loop's fastest of
    // `samples` samples in a row: a passing disturbance (another guest's
    // thread on the core's other half) can only slow a sample, and comes
    // and goes within milliseconds.
    size_t m = loops.size();
    in_shuffled_rounds(rounds, m, [&](size_t j) {
        double fastest = 0.0;
        for (int s = 0; s < samples; s++)
            fastest = std::max(fastest, sample(loops[j]));
        loops[j].gflops.push_back(fastest);
    });
    printf("%d thread%s, %d rounds of the fastest of %d samples of at least %g s\n", threads, threads == 1 ? "" : "s",
           rounds, samples, sample_time);
    for (auto &l : loops)
        printf("  %-22s median %7.2f GFLOP/s, rounds from %.2f to %.2f\n", l.name.c_str(), quantile(l.gflops, 0.5),
               quantile(l.gflops, 0.0), quantile(l.gflops, 1.0));
    printf("each build's loop against the peak loop of its width, the ratio within each round: median [quartiles]\n");
    for (size_t i = 0; i < builds; i++)
        for (size_t u = builds; u < m; u++) {
            if (loops[u].name != loops[i].against)
                continue;
            print_ratio(loops[i].name, loops[u].name, loops[i].gflops, loops[u].gflops, 22);
        }
    return 0;
}
