// A one-CPU probe of how steadily the host serves this CPU: likwid-bench's
// update loop (loads, then the same stores, nothing computed) over a 16 kB
// array in samples of about a millisecond, each followed by a dependent
// chain of integer additions that times the core's clock (one addition a
// cycle, whatever else shares the core). Built and run by
// bench/host_quiet.py, which prints what the samples say; this prints one
// line per sample: seconds since the start, GB/s, GHz.
//
// On a virtual machine the guest's own load average and steal time can both
// be nil while another guest's thread shares this CPU's core or its caches:
// the update loop then runs at a fraction of its rate for milliseconds to
// seconds at a time, and only a loop that is timed shows it.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

static double now()
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec + 1e-9 * t.tv_nsec;
}

// Four loads, then the same four stores, per pass of 4 × `lanes` doubles.
#define UPDATE_PASS(mov, reg, off1, off2, off3)                                                                       \
    asm volatile(mov " (%0), %%" reg "0\n\t" mov " " off1 "(%0), %%" reg "1\n\t" mov " " off2 "(%0), %%" reg          \
                     "2\n\t" mov " " off3 "(%0), %%" reg "3\n\t" mov " %%" reg "0, (%0)\n\t" mov " %%" reg "1, " off1 \
                     "(%0)\n\t" mov " %%" reg "2, " off2 "(%0)\n\t" mov " %%" reg "3, " off3 "(%0)"                   \
                 :                                                                                                    \
                 : "r"(p)                                                                                             \
                 : "memory", reg "0", reg "1", reg "2", reg "3")

static void update(double *a, int n, int lanes)
{
    for (double *p = a; p < a + n; p += 4 * lanes) {
        if (lanes == 8)
            UPDATE_PASS("vmovapd", "zmm", "64", "128", "192");
        else if (lanes == 4)
            UPDATE_PASS("vmovapd", "ymm", "32", "64", "96");
        else
            UPDATE_PASS("movapd", "xmm", "16", "32", "48");
    }
}

// One addition a cycle on every x86-64 core: the chain's rate is the clock.
static double clock_ghz()
{
    const uint64_t adds = 200000;
    uint64_t x = 0;
    double start = now();
    for (uint64_t i = 0; i < adds / 8; i++)
        asm volatile("add $1, %0\n\tadd $1, %0\n\tadd $1, %0\n\tadd $1, %0\n\t"
                     "add $1, %0\n\tadd $1, %0\n\tadd $1, %0\n\tadd $1, %0"
                     : "+r"(x));
    return adds / (now() - start) / 1e9;
}

int main(int argc, char **argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: host_quiet SECONDS LANES\n");
        return 2;
    }
    double seconds = atof(argv[1]);
    int lanes = atoi(argv[2]);
    const int n = 2048;  // 16 kB: within every L1 data cache
    static double a[n] __attribute__((aligned(64)));
    for (int i = 0; i < n; i++)
        a[i] = 1.0;
    update(a, n, lanes);
    double start = now();
    for (double t = start; t - start < seconds;) {
        long passes = 0;
        double begin = now();
        do {
            for (int r = 0; r < 32; r++)
                update(a, n, lanes);
            passes += 32;
            t = now();
        } while (t - begin < 1e-3);
        printf("%.4f %.2f %.4f\n", begin - start, passes * n * 16.0 / (t - begin) / 1e9, clock_ghz());
    }
    return 0;
}
