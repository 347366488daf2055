// The benchmark driver: command line, error exits, wall-clock timer, cache
// warm-up and the timed run of the five kernels.
//
// This file is compiled once, for the baseline x86-64 instruction set, and
// linked unchanged into every program; only the kernel module differs.
#include <errno.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <getopt.h>
#include <sys/time.h>
#include <unistd.h>

#include "aikern.h"
#include "build_profile.h"
#include "cpu_features.h"
#include "driver.h"
#include "huge_pages.h"
#include "memory_limit.h"
#include "stats_mode.h"

const char *prog_name;

// The message line of bail_out and warning: "prog: message \n", the message
// cut to 149 characters; nothing when it comes out empty.
static void print_message_line(const char *fmt, va_list ap)
{
    char message[150];
    if (vsnprintf(message, sizeof message, fmt, ap) < 0)
        message[0] = '\0';
    if (message[0] != '\0')
        fprintf(stderr, "%s: %s \n", prog_name, message);
}

void bail_out(const char *fmt, ...)
{
    // errno is the failure being reported; formatting and writing the message
    // must not replace it.
    int err = errno;
    if (fmt != NULL) {
        va_list ap;
        va_start(ap, fmt);
        print_message_line(fmt, ap);
        va_end(ap);
    }
    if (err != 0)
        fprintf(stderr, "%s: %s\n", prog_name, strerror(err));
    exit(1);
}

void warning(const char *fmt, ...)
{
    int err = errno;
    va_list ap;
    va_start(ap, fmt);
    print_message_line(fmt, ap);
    va_end(ap);
    errno = err;
}

const char usage_text[] = "USAGE: ./roofline -s <size> -r <runs> \n";

[[noreturn]] static void usage(void)
{
    fwrite(usage_text, 1, sizeof usage_text - 1, stderr);
    bail_out(NULL);
}

// Wall-clock time in seconds, at the microsecond resolution of gettimeofday.
static double mysecond(void)
{
    struct timeval tp;
    if (gettimeofday(&tp, NULL) != 0)
        bail_out("Time measurement impossible. gettimeofday error");
    return (double)tp.tv_usec * 1.e-6 + (double)tp.tv_sec;
}

// Cache warm-up: one parallel pass that doubles every element of the three
// arrays, so that the timed kernels start with them as cache-resident as their
// size allows. The static schedule gives each thread one contiguous block.
void testkern(double *a, double *b, double *c, uint64_t n)
{
#pragma omp parallel for schedule(static)
    for (uint64_t i = 0; i < n; i++) {
        a[i] = 2.0 * a[i];
        b[i] = 2.0 * b[i];
        c[i] = 2.0 * c[i];
    }
}

static void report(double t0, double t1)
{
    double elapsed = t1 - t0;
    printf("Cache warming took %.4f microseconds = %.4f seconds (with test AI of 1/16 FLOPs/Byte)\n",
           1e6 * elapsed, elapsed);
}

// Refuses to run kernels this processor cannot execute: without the check the
// first AVX or FMA instruction would end the process with SIGILL.
static void check_processor(void)
{
    char missing[64];
    if (cpu_features_missing(current_build_profile()->required_features, cpu_features_available(),
                             missing, sizeof missing) > 0)
        bail_out("This processor lacks %s, which this build needs", missing);
}

// One array of n zeroed binary64 values. Zeroed storage gives every run the
// same contents and never a subnormal value. calloc refuses a byte count that
// overflows. Arrays for huge pages come from an anonymous mapping, which is
// zero-filled and stays untouched until the warm-up.
static double *zeroed_array(uint64_t n, bool huge_pages)
{
    if (!huge_pages)
        return (double *)calloc(n, sizeof(double));
    uint64_t bytes;
    if (__builtin_mul_overflow(n, (uint64_t)sizeof(double), &bytes)) {
        errno = ENOMEM;
        return NULL;
    }
    return (double *)map_huge_page_span(bytes);
}

// Arrays that would not fit in the memory this process can get (available
// memory, and its cgroup's limit) are refused the same way as arrays the
// allocator refuses, before anything is granted.
void allocate_arrays(uint64_t n, bool huge_pages, double **a, double **b, double **c)
{
    *a = *b = *c = NULL;
    if (arrays_fit_in_memory(n, 3, obtainable_memory_bytes(&system_memory_files, physical_memory_bytes()))) {
        *a = zeroed_array(n, huge_pages);
        *b = zeroed_array(n, huge_pages);
        *c = zeroed_array(n, huge_pages);
    } else {
        errno = ENOMEM;
    }
    if (*a == NULL || *b == NULL || *c == NULL)
        bail_out("One of the mallocs failed\n. a = %p, b=%p, c=%p", (void *)*a, (void *)*b, (void *)*c);
}

// A run whose figures were lost is a failure, not a success.
void finish_output(void)
{
    if (fflush(stdout) != 0 || ferror(stdout))
        bail_out("Write error on standard output");
    exit(0);
}

int main(int argc, char **argv)
{
    prog_name = argv[0];
    // The error lines report errno as the driver's own library calls leave
    // it. Whatever start-up code left there before main (the OpenMP runtime
    // reading a malformed OMP_* setting, for one) is not a failure of this run.
    errno = 0;

    const char *size_text = NULL;
    const char *runs_text = NULL;
    struct stats_options stats = stats_default_options();
    int opt, longindex;
    // Only -s and -r are short options; statistics mode is reached through
    // long options alone, so every other short option stays unknown.
    while ((opt = getopt_long(argc, argv, "s:r:", stats_long_options, &longindex)) != -1) {
        switch (opt) {
        case 's':
            size_text = optarg;
            break;
        case 'r':
            runs_text = optarg;
            break;
        default:
            if (opt < STATS_OPTION_FIRST_ID)
                usage();
            if (const char *prefix = stats_option_abbreviation(argv, longindex)) {
                // The parser's own words for an option it does not know.
                fprintf(stderr, "%s: unrecognized option '%s'\n", prog_name, prefix);
                usage();
            }
            stats_apply_option(opt, optarg, &stats);
        }
    }
    if (optind < argc)
        bail_out("Non-option argument %s\n", argv[optind]);
    if (size_text == NULL || runs_text == NULL)
        usage();

    long long size = strtoll(size_text, NULL, 10);
    if (size <= 0)
        usage();
    long long runs = strtoll(runs_text, NULL, 10);
    if (runs <= 0)
        usage();
    if (runs > 2147483647)
        bail_out("Only size between 1 to %d allowed.", 2147483647);

    check_processor();

    uint64_t n = (uint64_t)size;
    if (stats.enabled)
        run_stats(n, (int)runs, &stats);

    printf("Will run with array sizes of %zu\n", (size_t)n);
    printf("Will calculate min, max, avg for %d runs\n", (int)runs);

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

    // Labels and report lines are printed outside the timed interval.
    puts("1/16 simple");
    t0 = mysecond();
    kernel_1_16_simple(a, b, c, n);
    t1 = mysecond();
    report(t0, t1);

    puts("1/16 fuseaware");
    t0 = mysecond();
    kernel_1_16_fuseaware(a, b, c, n);
    t1 = mysecond();
    report(t0, t1);

    puts("8 simple");
    t0 = mysecond();
    kernel_8_1_simple(a, b, c, n);
    t1 = mysecond();
    report(t0, t1);

    puts("8 fuseaware");
    t0 = mysecond();
    kernel_8_1_fuseaware(a, b, c, n);
    t1 = mysecond();
    report(t0, t1);

    puts("1/8 vo");
    t0 = mysecond();
    kernel_1_8_vo_dangerous(a, b, c, n);
    t1 = mysecond();
    report(t0, t1);

    finish_output();
}
