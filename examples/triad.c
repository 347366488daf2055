/* A STREAM-like triad, a[i] = b[i] + s * c[i], on arrays far larger than the
 * last-level cache, timed as a region of roofline/region.h.
 *   2 FLOPs, 16 B read + 8 B written per element (as STREAM counts them: the
 *   write-allocate read of a[] is not counted)
 *
 *     ROOFLINE_POINTS=points.csv ./roofline_example_triad [MiB per array]
 *
 * The default, 256 MiB per array, is 24 times a 32 MiB last-level cache. */
#include <roofline/region.h>

#include <stdio.h>
#include <stdlib.h>

/* Timed executions; the first pass, untimed, touches every page first. */
#define PASSES 10

int main(int argc, char **argv)
{
    long mib = argc > 1 ? strtol(argv[1], NULL, 10) : 256;
    long n = mib * 1024 * 1024 / (long)sizeof(double), i;
    int pass;
    double s = 3.0, check = 0.0;
    double *a, *b, *c;
    if (mib < 1 || mib > 65536) {
        fprintf(stderr, "roofline_example_triad: give the MiB per array, 1 to 65536\n");
        return 1;
    }
    a = (double *)malloc(n * sizeof(double));
    b = (double *)malloc(n * sizeof(double));
    c = (double *)malloc(n * sizeof(double));
    if (a == NULL || b == NULL || c == NULL) {
        fprintf(stderr, "roofline_example_triad: cannot allocate 3 x %ld MiB\n", mib);
        return 1;
    }
    /* Each thread first touches the part of the arrays it works on later. */
#pragma omp parallel for schedule(static)
    for (i = 0; i < n; i++) {
        a[i] = 0.0;
        b[i] = 1.0;
        c[i] = 2.0;
    }
    for (pass = 0; pass <= PASSES; pass++) {
        if (pass > 0)
            roofline_region_begin("triad");
#pragma omp parallel for schedule(static)
        for (i = 0; i < n; i++)
            a[i] = b[i] + s * c[i];
        if (pass > 0)
            roofline_region_end("triad", 2.0 * n, 24.0 * n);
    }
    for (i = 0; i < n; i += 4096)
        check += a[i];
    printf("triad: %ld elements per array, a[] sums to %g\n", n, check);
    free(a);
    free(b);
    free(c);
    return 0;
}
