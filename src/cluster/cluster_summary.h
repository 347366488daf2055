// The arithmetic of a measurement taken on several processes at once: the
// slowest process's time sample by sample, the start skew, the outliers, and
// lists of CPUs. Plain functions on plain arrays, free of MPI, so that they
// are tested on their own.
#ifndef ROOFLINE_CLUSTER_SUMMARY_H
#define ROOFLINE_CLUSTER_SUMMARY_H

#include <sched.h>
#include <stddef.h>

// A process or node whose median rate is below this share of the median of
// all their medians is named an outlier.
static const double outlier_share = 0.9;

// Sample by sample, the longest time among `count` members: out[s] is the
// largest of times[members[m] * stride + s] over m, for s below `samples`.
// All of a group's work is done only when its slowest member is done, so its
// bytes and FLOPs are taken over this time, never over each member's own
// best, which may come from different samples.
void slowest_per_sample(const double *times, size_t stride, int samples, const int *members, int count, double *out);

// How far apart `count` processes started one sample: the latest start less
// the earliest, with starts[r] read on process r's clock and offsets[r] that
// clock's lead over a common one.
double start_skew(const double *starts, const double *offsets, int count);

// The median of `count` > 0 values (sorted in place).
double median_of(double *values, int count);

// Marks in outlier[i] every one of `count` median rates below outlier_share
// of the median of them all, and returns how many were marked. A rate that
// does not exist (NaN, or not above 0) is not an outlier, nor does it count
// in the median. *median_of_medians receives that median (NaN when none).
int mark_outliers(const double *medians, int count, double *median_of_medians, bool *outlier);

// The CPUs of a set as a list, "0-3,8,10-11", or "none"; cut short when buf
// is too small (always terminated when size > 0).
void format_cpu_list(const cpu_set_t *cpus, char *buf, size_t size);

#endif
