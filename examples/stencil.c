/* A 7-point stencil on an n^3 grid, out = c0 * centre + c1 * (sum of the six
 * neighbours), swept back and forth between two grids, each sweep timed as
 * a region of roofline/region.h.
 *   8 FLOPs (6 additions, 2 multiplications) per inner point; 16 B per
 *   point: the input grid read and the output written once, the neighbours
 *   served by the caches (the least traffic with DRAM)
 *
 *     ROOFLINE_POINTS=points.csv ./roofline_example_stencil [n]
 *
 * The default, n = 256, makes two grids of 128 MiB each. */
#include <roofline/region.h>

#include <stdio.h>
#include <stdlib.h>

#define SWEEPS 6

static void sweep(long n, const double *in, double *out)
{
    const double c0 = 0.4, c1 = 0.1;
    long i, j, k;
#pragma omp parallel for schedule(static) private(j, k)
    for (i = 1; i < n - 1; i++)
        for (j = 1; j < n - 1; j++)
            for (k = 1; k < n - 1; k++) {
                long c = (i * n + j) * n + k;
                out[c] =
                    c0 * in[c] + c1 * (in[c - 1] + in[c + 1] + in[c - n] + in[c + n] + in[c - n * n] + in[c + n * n]);
            }
}

int main(int argc, char **argv)
{
    long n = argc > 1 ? strtol(argv[1], NULL, 10) : 256, points, i;
    double *grid[2];
    int s;
    if (n < 3 || n > 2048) {
        fprintf(stderr, "roofline_example_stencil: give n, 3 to 2048\n");
        return 1;
    }
    points = n * n * n;
    grid[0] = (double *)malloc(points * sizeof(double));
    grid[1] = (double *)malloc(points * sizeof(double));
    if (grid[0] == NULL || grid[1] == NULL) {
        fprintf(stderr, "roofline_example_stencil: cannot allocate 2 x %ld doubles\n", points);
        return 1;
    }
#pragma omp parallel for schedule(static)
    for (i = 0; i < points; i++) {
        grid[0][i] = 1.0;
        grid[1][i] = 1.0;
    }
    /* The first sweep, untimed, brings every page in. */
    for (s = 0; s <= SWEEPS; s++) {
        double inner = (double)(n - 2) * (n - 2) * (n - 2);
        if (s > 0)
            roofline_region_begin("7-point stencil");
        sweep(n, grid[s % 2], grid[(s + 1) % 2]);
        if (s > 0)
            roofline_region_end("7-point stencil", 8.0 * inner, 16.0 * inner);
    }
    printf("stencil: %ld^3 points, centre %g\n", n, grid[(SWEEPS + 1) % 2][(n / 2 * n + n / 2) * n + n / 2]);
    free(grid[0]);
    free(grid[1]);
    return 0;
}
