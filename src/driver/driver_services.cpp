// The driver's shared services: error lines, the processor check, the
// arrays, the warm-up and the end of the output.
//
// This file is compiled once, for the baseline x86-64 instruction set, and
// linked unchanged into every program; only the kernel module differs.
#include "driver_services.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "build_profile.h"
#include "cpu_features.h"
#include "huge_pages.h"
#include "memory_limit.h"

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

// The lines of bail_out. errno is the failure being
// reported; formatting and writing the message must not replace it.
static void print_failure(const char *fmt, va_list ap)
{
    int err = errno;
    if (fmt != NULL)
        print_message_line(fmt, ap);
    if (err != 0)
        fprintf(stderr, "%s: %s\n", prog_name, strerror(err));
}

void bail_out(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    print_failure(fmt, ap);
    va_end(ap);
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

// Without the check the first AVX or FMA instruction would end the process
// with SIGILL.
void check_processor(void)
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

// A run whose figures were lost is a failure, not a success.
void finish_output(void)
{
    if (fflush(stdout) != 0 || ferror(stdout))
        bail_out("Write error on standard output");
}
