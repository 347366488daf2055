// The report of one statistics-mode run in its three outputs: an aligned
// table, CSV and JSON, the latter two written with field_writer.h.
#ifndef ROOFLINE_STATS_REPORT_H
#define ROOFLINE_STATS_REPORT_H

#include <stddef.h>
#include <stdint.h>

#include "aikern.h"
#include "build_profile.h"
#include "field_writer.h"
#include "machine_info.h"
#include "placement.h"
#include "sample_summary.h"
#include "stats_options.h"

// The facts of one run, printed in every format's header.
struct stats_run {
    const struct build_profile *profile;
    struct machine_info machine;
    double clock_ghz;          // measured core clock, one thread at rest; 0 when the measurement failed
    double loaded_clock_ghz;   // the team's median clock under the build's arithmetic; 0 when not measured
    double loaded_clock_min_ghz, loaded_clock_max_ghz;  // its slowest and fastest thread
    double timer_resolution;   // seconds
    uint64_t n;
    int threads;
    struct placement placement;  // the OpenMP thread placement in force
    int samples;
    double min_time;           // seconds, after raising it to 1000 timer ticks
    double huge_page_share;    // of the arrays' mappings in 2 MiB pages, 0 to 1; -1 when not known
};

// One kernel's measurement: per-call seconds over the samples.
struct kernel_result {
    const char *label;
    const struct kernel_cost *cost;
    uint64_t calls_per_sample;
    struct sample_summary seconds;
    int held_up_retaken;   // samples taken again because a thread was held up
    int held_up_kept;      // samples kept held up after the last retake
};

// Rates derived from a measurement: every printed figure comes from here.
struct kernel_rates {
    double intensity;              // FLOPs over bytes read + written
    double gflops_best, gflops_median;
    double gbytes_best, gbytes_median;
    double flops_per_cycle, bytes_per_cycle;  // per thread's core at the loaded clock, at the best time; NaN without a clock
    bool noisy;                    // coefficient of variation above 5 %
};

struct kernel_rates kernel_rates_of(const struct kernel_result *r, const struct stats_run *run);

void print_stats_report(enum stats_format format, const struct stats_run *run,
                        const struct kernel_result *results, int count);

// ---- The pieces of the three outputs, for reports that put the rows of
// several runs together (cluster_report.h). ----

enum { RESULT_FIELDS = 23, RUN_FIELDS = 14 };

// A kernel's figures, and the run's facts with "samples" last.
void result_fields(const struct kernel_result *r, const struct stats_run *run, struct field f[RESULT_FIELDS]);
void run_fields(const struct stats_run *run, struct field f[RUN_FIELDS]);

// JSON: the document's opening up to and with its "run" object.
void print_json_head(const struct stats_run *run);

// CSV: the facts of the run, profile and machine that follow each result
// (into f, at most RUN_FIELDS + 12; returns how many).
int fact_fields(const struct stats_run *run, char *features, size_t features_size, char *caches,
                size_t caches_size, struct field f[]);

// The table: the run's header lines, the column names and one kernel's row,
// each row after a leading column of lead_width when lead is not NULL.
void print_table_head(const struct stats_run *run);
void print_table_columns(const char *lead, int lead_width);
void print_table_row(const char *lead, int lead_width, const struct kernel_result *r, const struct stats_run *run);

#endif
