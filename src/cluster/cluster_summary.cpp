/*
 * Reduces per-process measurements to group figures: the slowest time of each sample, the spread
 * of start times, and the rates that lag the group's median. CPU sets are turned into text here
 * too. The functions keep no state between calls; mark_outliers reaches summarize_samples through
 * median_of.
 */
#include "cluster_summary.h"

#include <math.h>
#include <stdio.h>
#include <stdlib.h>

#include "sample_summary.h"

void slowest_per_sample(const double *times, size_t stride, int samples, const int *members, int count, double *out)
{
    for (int s = 0; s < samples; s++) {
        // Seeding from members[0] means count must be at least 1.
        double slowest = times[(size_t)members[0] * stride + (size_t)s];
        for (int m = 1; m < count; m++) {
            double t = times[(size_t)members[m] * stride + (size_t)s];
            if (t > slowest)
                slowest = t;
        }
        out[s] = slowest;
    }
}

double start_skew(const double *starts, const double *offsets, int count)
{
    // Subtracting each clock's lead makes the starts comparable: starts 10.5 and 20.75 with
    // offsets 0.5 and 10.5 become 10.0 and 10.25, a skew of 0.25.
    double first = starts[0] - offsets[0], last = first;
    for (int r = 1; r < count; r++) {
        double t = starts[r] - offsets[r];
        if (t < first)
            first = t;
        if (t > last)
            last = t;
    }
    return last - first;
}

double median_of(double *values, int count)
{
    return summarize_samples(values, count).median;
}

int mark_outliers(const double *medians, int count, double *median_of_medians, bool *outlier)
{
    // A copy, because median_of reorders its input while medians[i] must stay paired with
    // outlier[i]. If the allocation fails, n stays 0 and nothing is marked.
    double *known = (double *)malloc((size_t)(count > 0 ? count : 1) * sizeof(double));
    int n = 0;
    for (int i = 0; i < count; i++)
        if (medians[i] > 0.0 && isfinite(medians[i]) && known != NULL)
            known[n++] = medians[i];
    double middle = n > 0 ? median_of(known, n) : NAN;
    free(known);
    *median_of_medians = middle;
    int marked = 0;
    for (int i = 0; i < count; i++) {
        // NaN compares false: without a median there are no outliers.
        outlier[i] = medians[i] > 0.0 && medians[i] < outlier_share * middle;
        marked += outlier[i];
    }
    return marked;
}

void format_cpu_list(const cpu_set_t *cpus, char *buf, size_t size)
{
    if (size == 0)
        return;
    buf[0] = '\0';
    size_t used = 0;
    int ranges = 0;
    for (int cpu = 0; cpu < CPU_SETSIZE; cpu++) {
        if (!CPU_ISSET(cpu, cpus))
            continue;
        int last = cpu;
        while (last + 1 < CPU_SETSIZE && CPU_ISSET(last + 1, cpus))
            last++;
        int w = last > cpu ? snprintf(buf + used, size - used, "%s%d-%d", ranges ? "," : "", cpu, last)
                           : snprintf(buf + used, size - used, "%s%d", ranges ? "," : "", cpu);
        // snprintf returns the length it needed, so a value reaching the remaining space means
        // truncation.
        if (w < 0 || (size_t)w >= size - used)
            return;  // cut short, terminated by snprintf
        used += (size_t)w;
        ranges++;
        // The loop's increment then steps past the range just written.
        cpu = last;
    }
    if (ranges == 0)
        snprintf(buf, size, "none");
}
