// The report of a measurement taken on several processes (ranks) at once, in
// the three outputs of statistics mode: a row for every rank, for every node
// (its ranks' bytes and FLOPs over its slowest rank's time, sample by
// sample), and for all ranks together (all bytes and FLOPs over the slowest
// rank's time, sample by sample); the outliers; and warnings when ranks
// share CPUs or start their samples far apart.
#ifndef ROOFLINE_CLUSTER_REPORT_H
#define ROOFLINE_CLUSTER_REPORT_H

#include <sched.h>
#include <stdint.h>

#include "stats_report.h"

// A sample's start skew above this share of the kernel's shortest sample is
// warned of: the ranks' samples then overlap too little for their slowest
// time to be the time of their shared work.
static const double skew_warning_share = 0.05;

struct cluster_rank {
    char host[64];
    int local_rank;    // among the ranks of its node
    int node;          // index of its node, in the order nodes first appear
    int threads;       // the team size its samples ran on
    uint64_t n;        // elements per array
    double clock_ghz;  // one thread at rest; 0 when not measured
    double loaded_clock_ghz, loaded_clock_min_ghz, loaded_clock_max_ghz;  // its team under load; 0 when not measured
    double huge_page_share;                                               // -1 when not known
    cpu_set_t allowed;                                                    // the CPUs its threads were allowed on
    cpu_set_t ran_on;  // the CPUs its threads were seen on, after each sample
    int held_up_retaken[KERNEL_COUNT], held_up_kept[KERNEL_COUNT];  // by kernel, as in its kernel_result
};

struct cluster_run {
    const struct stats_run *run;  // rank 0's
    int ranks, nodes;
    const struct cluster_rank *rank;
    const double *times;  // seconds per call: [rank][kernel][sample], kernels * samples per rank
    const double *skew;   // seconds: [kernel][sample]
};

// Writes the report of `count` kernels; results are rank 0's (labels, costs,
// calls per sample).
void print_cluster_report(enum stats_format format, const struct cluster_run *c, const struct kernel_result *results,
                          int count);

#endif
