// Matrix multiply C = A B of n x n doubles, naive (i, j, k: a column of B
// walked with a stride of n) and blocked (tiles of B that stay in cache),
// each timed as a region of roofline/region.h.
//   2 n^3 FLOPs; bytes counted as the least traffic with DRAM: A, B read and
//   C written once, 24 n^2 B. The intensity, n / 12 FLOP/B, puts both far
//   right of the ridge: the gap to the roof is what blocking wins back.
//
//     ROOFLINE_POINTS=points.csv ./roofline_example_matmul [n]
#include <roofline/region.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace
{

// The tile edge: three 64 x 64 tiles of doubles, 96 KiB, stay in a 1 MiB L2.
const int TILE = 64;

void naive(int n, const double *a, const double *b, double *c)
{
#pragma omp parallel for schedule(static)
    for (int i = 0; i < n; i++)
        for (int j = 0; j < n; j++) {
            double sum = 0.0;
            for (int k = 0; k < n; k++)
                sum += a[(long)i * n + k] * b[(long)k * n + j];
            c[(long)i * n + j] = sum;
        }
}

void blocked(int n, const double *a, const double *b, double *c)
{
#pragma omp parallel for schedule(static)
    for (int ii = 0; ii < n; ii += TILE) {
        for (int i = ii; i < ii + TILE && i < n; i++)
            for (int j = 0; j < n; j++)
                c[(long)i * n + j] = 0.0;
        for (int kk = 0; kk < n; kk += TILE)
            for (int jj = 0; jj < n; jj += TILE)
                for (int i = ii; i < ii + TILE && i < n; i++)
                    for (int k = kk; k < kk + TILE && k < n; k++) {
                        double aik = a[(long)i * n + k];
                        for (int j = jj; j < jj + TILE && j < n; j++)
                            c[(long)i * n + j] += aik * b[(long)k * n + j];
                    }
    }
}

}  // namespace

int main(int argc, char **argv)
{
    int n = argc > 1 ? std::atoi(argv[1]) : 768;
    if (n < 1 || n > 16384) {
        std::fprintf(stderr, "roofline_example_matmul: give n, 1 to 16384\n");
        return 1;
    }
    std::vector<double> a((size_t)n * n, 1.0), b((size_t)n * n, 0.5), c((size_t)n * n, 0.0);
    double flops = 2.0 * n * n * (double)n, bytes = 24.0 * n * (double)n;
    roofline_region_begin("matmul naive");
    naive(n, a.data(), b.data(), c.data());
    roofline_region_end("matmul naive", flops, bytes);
    double naive_corner = c[(size_t)n * n - 1];
    // Twice: the blocked multiply takes a fraction of the naive one's time.
    for (int pass = 0; pass < 2; pass++) {
        roofline_region_begin("matmul blocked");
        blocked(n, a.data(), b.data(), c.data());
        roofline_region_end("matmul blocked", flops, bytes);
    }
    std::printf("matmul: n = %d, C[n-1][n-1] = %g (naive) and %g (blocked), both %g\n", n, naive_corner,
                c[(size_t)n * n - 1], 0.5 * n);
    return 0;
}
