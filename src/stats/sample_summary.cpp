/*
 * Sorts the samples, reads extremes and median by position, then sums twice for mean and spread.
 */
#include "sample_summary.h"

#include <math.h>
#include <stdlib.h>

static int compare_doubles(const void *x, const void *y)
{
    double a = *(const double *)x, b = *(const double *)y;
    // A plain difference converted to int would make 0.3 a tie.
    return (a > b) - (a < b);
}

struct sample_summary summarize_samples(double *values, int count)
{
    qsort(values, (size_t)count, sizeof *values, compare_doubles);
    struct sample_summary s;
    s.min = values[0];
    s.max = values[count - 1];
    // Of four values, those at indexes 1 and 2 are averaged.
    s.median = count % 2 ? values[count / 2] : 0.5 * (values[count / 2 - 1] + values[count / 2]);
    double sum = 0.0;
    for (int i = 0; i < count; i++)
        sum += values[i];
    s.mean = sum / count;
    // The sample standard deviation (n - 1): the samples estimate a spread.
    double squares = 0.0;
    for (int i = 0; i < count; i++)
        squares += (values[i] - s.mean) * (values[i] - s.mean);
    // With one sample, count - 1 would divide by zero.
    s.cv = count > 1 && s.mean > 0.0 ? sqrt(squares / (count - 1)) / s.mean : 0.0;
    return s;
}
