// One process, one team, one array: the builds' own "1/16 simple" loops and
// likwid-bench's update loop (one load and one store of each vector, nothing
// computed) timed in turn, sample by sample, in rounds. Built and run by
// bench/team_update_paired.py, which links in each build's kernel object with
// its symbols prefixed by the build's name and names them in LOOPS (a list of
// X(build) entries).
//
// Separate processes (likwid-bench's and ours) meet a guest's memory service
// at different moments, and on a KVM guest it moves by a third within
// seconds; here every loop's sample lies within a second of every other
// loop's in the same round, on the same pages, so their ratio within a round
// says what the loops themselves do.
#include <omp.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <time.h>

#include <algorithm>
#include <string>
#include <vector>

#include "../src/stats/team_block.h"

#define X(build) extern "C" void build##_kernel_1_16_simple(double *, double *, double *, uint64_t);
LOOPS
#undef X

// likwid-bench's update: four vectors loaded, then the same four stored, per
// pass. Blocks are whole pages, so n is a multiple of the 16 (32) values a
// pass covers, but for the last thread's tail, which the loop leaves out.
static void update_256(double *a, double *, double *, uint64_t n)
{
    n &= ~(uint64_t)15;
    for (uint64_t i = 0; i < n; i += 16)
        __asm__ volatile("vmovapd (%0), %%ymm0\n\tvmovapd 32(%0), %%ymm1\n\t"
                         "vmovapd 64(%0), %%ymm2\n\tvmovapd 96(%0), %%ymm3\n\t"
                         "vmovapd %%ymm0, (%0)\n\tvmovapd %%ymm1, 32(%0)\n\t"
                         "vmovapd %%ymm2, 64(%0)\n\tvmovapd %%ymm3, 96(%0)\n\t" ::"r"(a + i)
                         : "xmm0", "xmm1", "xmm2", "xmm3", "memory");
    __asm__ volatile("vzeroupper");
}

static void update_512(double *a, double *, double *, uint64_t n)
{
    n &= ~(uint64_t)31;
    for (uint64_t i = 0; i < n; i += 32)
        __asm__ volatile("vmovapd (%0), %%zmm0\n\tvmovapd 64(%0), %%zmm1\n\t"
                         "vmovapd 128(%0), %%zmm2\n\tvmovapd 192(%0), %%zmm3\n\t"
                         "vmovapd %%zmm0, (%0)\n\tvmovapd %%zmm1, 64(%0)\n\t"
                         "vmovapd %%zmm2, 128(%0)\n\tvmovapd %%zmm3, 192(%0)\n\t" ::"r"(a + i)
                         : "xmm0", "xmm1", "xmm2", "xmm3", "memory");
    __asm__ volatile("vzeroupper");
}

typedef void loop_fn(double *, double *, double *, uint64_t);

struct loop {
    std::string name;
    loop_fn *fn;
    std::vector<double> gbytes;  // one per round
};

static double now(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + 1e-9 * (double)t.tv_nsec;
}

// `calls` calls of fn by the whole team, each thread on its own block; the
// sample ends with the last thread, as the program's team samples do.
static double sample_seconds(loop_fn *fn, double *a, uint64_t n, int calls)
{
    double start = 0.0;
#pragma omp parallel
    {
        uint64_t begin, count;
        team_block(n, (uint64_t)omp_get_num_threads(), (uint64_t)omp_get_thread_num(), &begin, &count);
#pragma omp barrier
#pragma omp master
        start = now();
        for (int k = 0; k < calls; k++)
            fn(a + begin, a + begin, a + begin, count);
    }
    return now() - start;
}

static double quantile(std::vector<double> v, double q)
{
    std::sort(v.begin(), v.end());
    return v[(size_t)(q * (double)(v.size() - 1) + 0.5)];
}

int main(int argc, char **argv)
{
    if (argc != 5) {
        fprintf(stderr, "usage: %s BYTES ROUNDS CALLS WITH_512\n", argv[0]);
        return 2;
    }
    uint64_t n = strtoull(argv[1], NULL, 10) / 8;
    int rounds = atoi(argv[2]), calls = atoi(argv[3]);
    bool with_512 = atoi(argv[4]) != 0;
    size_t bytes = (n * 8 + (1u << 21) - 1) & ~(size_t)((1u << 21) - 1);
    double *a = (double *)aligned_alloc(1u << 21, bytes);
    if (a == NULL)
        return 1;
    madvise(a, bytes, MADV_HUGEPAGE);
    // First touch by the thread that works on the block, as the program does.
#pragma omp parallel
    {
        uint64_t begin, count;
        team_block(n, (uint64_t)omp_get_num_threads(), (uint64_t)omp_get_thread_num(), &begin, &count);
        for (uint64_t i = begin; i < begin + count; i++)
            a[i] = 0.0;
    }
    std::vector<loop> loops;
#define X(build) loops.push_back({#build, build##_kernel_1_16_simple, {}});
    LOOPS
#undef X
    loops.push_back({"update 256-bit", update_256, {}});
    if (with_512)
        loops.push_back({"update 512-bit", update_512, {}});
    // One untimed pass of each, so that no loop meets the pages first.
    for (auto &l : loops)
        sample_seconds(l.fn, a, n, 1);
    // Each round starts one loop further on, so every loop takes every place.
    size_t m = loops.size();
    for (int r = 0; r < rounds; r++)
        for (size_t j = 0; j < m; j++) {
            loop &l = loops[(j + (size_t)r) % m];
            l.gbytes.push_back(16.0 * (double)n * calls / sample_seconds(l.fn, a, n, calls) / 1e9);
        }
    printf("%d threads, %llu bytes, %d rounds of %d calls a sample\n", omp_get_max_threads(),
           (unsigned long long)(n * 8), rounds, calls);
    for (auto &l : loops)
        printf("  %-16s median %7.1f GB/s, rounds from %.1f to %.1f\n", l.name.c_str(), quantile(l.gbytes, 0.5),
               quantile(l.gbytes, 0.0), quantile(l.gbytes, 1.0));
    printf("ratios within each round: median [quartiles]\n");
    size_t builds = m - (with_512 ? 2 : 1);
    for (size_t i = 0; i < builds; i++)
        for (size_t u = builds; u < m; u++) {
            std::vector<double> q;
            for (int r = 0; r < rounds; r++)
                q.push_back(loops[i].gbytes[r] / loops[u].gbytes[r]);
            printf("  %-12s / %-16s %.3f [%.3f .. %.3f]\n", loops[i].name.c_str(), loops[u].name.c_str(),
                   quantile(q, 0.5), quantile(q, 0.25), quantile(q, 0.75));
        }
    free(a);
    return 0;
}
