// One process, one team, one array: the builds' own "1/16 simple" loops and
// likwid-bench's update loop (one load and one store of each element,
// nothing computed) at each vector width, timed in turn, sample by sample, in
// rounds. Built and run by bench/update_loop_paired.py, which links in each
// build's kernel object with its symbols prefixed by the build's name and
// names them in LOOPS (a list of X(build, width) entries).
//
// Separate processes (likwid-bench's and ours) meet a guest's memory service
// and its host's other work at different moments, and on a KVM guest both
// move by a fifth to a third within seconds; here every loop's samples lie
// within a few seconds of every other loop's in the same round, on the same
// pages (split into blocks with the program's gaps between them), so their
// ratio within a round says what the loops themselves do.
#include <omp.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mman.h>

#include <string>
#include <vector>

#include "../src/stats/team_block.h"
#include "paired_rounds.h"

#define X(build, width) extern "C" void build##_kernel_1_16_simple(double *, double *, double *, uint64_t);
LOOPS
#undef X

// likwid-bench's update loops, in likwid's spirit: four loads, then the
// same four stores, per pass of `doubles` values, nothing computed. The
// values a thread's block leaves over a whole pass (a block is made of 8-value
// lines, or of pages) are loaded and stored one by one, so that every loop
// moves all n values it is credited with.
#define UPDATE_LOOP(name, doubles, mov, reg, off1, off2, off3)                                              \
    static void name(double *a, double *, double *, uint64_t n)                                             \
    {                                                                                                       \
        uint64_t whole = n & ~(uint64_t)(doubles - 1);                                                      \
        for (uint64_t i = 0; i < whole; i += doubles)                                                       \
            __asm__ volatile(mov " (%0), %%" reg "0\n\t" mov " " off1 "(%0), %%" reg "1\n\t" mov " " off2   \
                                 "(%0), %%" reg "2\n\t" mov " " off3 "(%0), %%" reg "3\n\t" mov " %%" reg   \
                                 "0, (%0)\n\t" mov " %%" reg "1, " off1 "(%0)\n\t" mov " %%" reg "2, " off2 \
                                 "(%0)\n\t" mov " %%" reg "3, " off3 "(%0)\n\t" ::"r"(a + i)                \
                             : "xmm0", "xmm1", "xmm2", "xmm3", "memory");                                   \
        for (uint64_t i = whole; i < n; i++)                                                                \
            __asm__ volatile("movsd (%0), %%xmm0\n\tmovsd %%xmm0, (%0)" ::"r"(a + i) : "xmm0", "memory");   \
    }

UPDATE_LOOP(update_64, 4, "movsd", "xmm", "8", "16", "24")
UPDATE_LOOP(update_128, 8, "movapd", "xmm", "16", "32", "48")
UPDATE_LOOP(update_256_loop, 16, "vmovapd", "ymm", "32", "64", "96")
UPDATE_LOOP(update_512_loop, 32, "vmovapd", "zmm", "64", "128", "192")

// The wide loops leave the upper halves of the vector registers clean, as
// compiled AVX code does on return.
static void update_256(double *a, double *b, double *c, uint64_t n)
{
    update_256_loop(a, b, c, n);
    __asm__ volatile("vzeroupper");
}

static void update_512(double *a, double *b, double *c, uint64_t n)
{
    update_512_loop(a, b, c, n);
    __asm__ volatile("vzeroupper");
}

typedef void loop_fn(double *, double *, double *, uint64_t);

struct loop {
    std::string name;
    loop_fn *fn;
    int width;                   // doubles a vector
    std::vector<double> gbytes;  // one per round
};

// `calls` calls of fn by the whole team, each thread on its own block; the
// sample ends with the last thread, as the program's team samples do.
static double sample_seconds(loop_fn *fn, double *a, uint64_t n, uint64_t calls)
{
    double start = 0.0;
#pragma omp parallel
    {
        uint64_t begin, count;
        team_block_in_arrays(n, (uint64_t)omp_get_num_threads(), (uint64_t)omp_get_thread_num(), &begin, &count);
#pragma omp barrier
#pragma omp master
        start = now();
        for (uint64_t k = 0; k < calls; k++)
            fn(a + begin, a + begin, a + begin, count);
    }
    return now() - start;
}

int main(int argc, char **argv)
{
    if (argc != 5) {
        fprintf(stderr, "usage: %s BYTES ROUNDS SAMPLE_SECONDS WIDEST_UPDATE\n", argv[0]);
        return 2;
    }
    uint64_t n = strtoull(argv[1], NULL, 10) / 8;
    int rounds = atoi(argv[2]);
    double sample_time = atof(argv[3]);
    int widest = atoi(argv[4]);  // doubles a vector of the widest update loop this processor runs
    // The arrays hold the team's gaps between blocks, as the program's do.
    size_t bytes =
        (team_array_values(n, (uint64_t)omp_get_max_threads()) * 8 + (1u << 21) - 1) & ~(size_t)((1u << 21) - 1);
    double *a = (double *)aligned_alloc(1u << 21, bytes);
    if (n == 0 || rounds < 1 || !(sample_time > 0.0)) {
        fprintf(stderr, "%s: BYTES must be 8 or more, ROUNDS 1 or more, SAMPLE_SECONDS above 0\n", argv[0]);
        return 2;
    }
    if (a == NULL) {
        fprintf(stderr, "%s: cannot allocate %zu bytes\n", argv[0], bytes);
        return 1;
    }
    madvise(a, bytes, MADV_HUGEPAGE);
    // First touch by the thread that works on the block, as the program does.
#pragma omp parallel
    {
        uint64_t begin, count;
        team_block_in_arrays(n, (uint64_t)omp_get_num_threads(), (uint64_t)omp_get_thread_num(), &begin, &count);
        for (uint64_t i = begin; i < begin + count; i++)
            a[i] = 0.0;
    }
    std::vector<loop> loops;
#define X(build, width) loops.push_back({#build, build##_kernel_1_16_simple, width, {}});
    LOOPS
#undef X
    size_t builds = loops.size();
    loops.push_back({"update 64-bit", update_64, 1, {}});
    loops.push_back({"update 128-bit", update_128, 2, {}});
    if (widest >= 4)
        loops.push_back({"update 256-bit", update_256, 4, {}});
    if (widest >= 8)
        loops.push_back({"update 512-bit", update_512, 8, {}});
    // One untimed call of each, so that no loop meets the pages first; then
    // the calls a sample makes, the same for every loop: the fewest with
    // which the widest update loop, the fastest from the caches, takes
    // sample_time, so that every loop's samples last that long or longer.
    for (auto &l : loops)
        sample_seconds(l.fn, a, n, 1);
    uint64_t calls = 1;
    while (sample_seconds(loops.back().fn, a, n, calls) < sample_time)
        calls *= 2;
    // Each round runs the loops in an order of its own, shuffled with a fixed
    // seed, so that no loop always runs in one place or after another; and
    // takes each loop's fastest of three samples in a row: a passing
    // disturbance (the host running another guest's vCPU on the core) can
    // only slow a sample, and at L1 one sample of 0.05 s is often slowed.
    size_t m = loops.size();
    in_shuffled_rounds(rounds, m, [&](size_t j) {
        loop &l = loops[j];
        double fastest = sample_seconds(l.fn, a, n, calls);
        for (int s = 1; s < 3; s++)
            fastest = std::min(fastest, sample_seconds(l.fn, a, n, calls));
        l.gbytes.push_back(16.0 * (double)n * (double)calls / fastest / 1e9);
    });
    printf("%d threads, %llu bytes, %d rounds of the fastest of 3 samples, %llu calls a sample\n",
           omp_get_max_threads(), (unsigned long long)(n * 8), rounds, (unsigned long long)calls);
    for (auto &l : loops)
        printf("  %-16s median %8.1f GB/s, rounds from %.1f to %.1f\n", l.name.c_str(), quantile(l.gbytes, 0.5),
               quantile(l.gbytes, 0.0), quantile(l.gbytes, 1.0));
    printf("each build against the update loop of its width, the ratio within each round: median [quartiles]\n");
    for (size_t i = 0; i < builds; i++)
        for (size_t u = builds; u < m; u++) {
            if (loops[u].width != loops[i].width)
                continue;
            print_ratio(loops[i].name, loops[u].name, loops[i].gbytes, loops[u].gbytes, 12);
        }
    free(a);
    return 0;
}
