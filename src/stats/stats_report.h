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
    double clock_ghz;         // measured core clock, one thread at rest; 0 when the measurement failed
    double loaded_clock_ghz;  // the team's median clock under the build's arithmetic; 0 when not measured
    double loaded_clock_min_ghz, loaded_clock_max_ghz;  // its slowest and fastest thread
    double timer_resolution;                            // seconds
    uint64_t n;
    int threads;
    struct placement placement;  // the OpenMP thread placement in force
    int samples;
    double min_time;         // seconds, after raising it to 1000 timer ticks
    double huge_page_share;  // of the arrays' mappings in 2 MiB pages, 0 to 1; -1 when not known
};

// One kernel's measurement: per-call seconds over the samples.
struct kernel_result {
    const char *label;
    const struct kernel_cost *cost;
    uint64_t calls_per_sample;
    struct sample_summary seconds;
    int held_up_retaken;  // samples taken again because a thread was held up
    int held_up_kept;     // samples kept held up after the last retake
};

// Rates derived from a measurement: every printed figure comes from here.
struct kernel_rates {
    double intensity;  // FLOPs over bytes read + written
    double gflops_best, gflops_median;
    double gbytes_best, gbytes_median;
    double flops_per_cycle,
        bytes_per_cycle;  // per thread's core at the loaded clock, at the best time; NaN without a clock
    bool noisy;           // coefficient of variation above 5 %
};

struct kernel_rates kernel_rates_of(const struct kernel_result *r, const struct stats_run *run);

void print_stats_report(enum stats_format format, const struct stats_run *run, const struct kernel_result *results,
                        int count);

// ---- The pieces of the three outputs, for reports that put the rows of
// several runs together (cluster_report.h). ----

// The fields of a kernel's result and of the run's facts, each list the one
// place that names them, in their order, and says what each holds:
// X(constructor, name, value), the value in terms of r (the kernel_result),
// k (its kernel_rates) and run (the stats_run). The counts follow from the
// lists. "samples" closes the run's facts, since CSV's result rows carry it
// already.
#define ROOFLINE_RESULT_FIELDS(X)                                   \
    X(text, "label", r->label)                                      \
    X(text, "kernel", r->cost->name)                                \
    X(integer, "flops_per_element", r->cost->flops)                 \
    X(integer, "bytes_read_per_element", r->cost->bytes_read)       \
    X(integer, "bytes_written_per_element", r->cost->bytes_written) \
    X(number, "intensity", k.intensity)                             \
    X(text, "bound", kernel_bound_name(r->cost->bound))             \
    X(integer, "calls_per_sample", (long long)r->calls_per_sample)  \
    X(integer, "samples", run->samples)                             \
    X(number, "seconds_min", r->seconds.min)                        \
    X(number, "seconds_median", r->seconds.median)                  \
    X(number, "seconds_mean", r->seconds.mean)                      \
    X(number, "seconds_max", r->seconds.max)                        \
    X(number, "cv", r->seconds.cv)                                  \
    X(number, "gflops_best", k.gflops_best)                         \
    X(number, "gflops_median", k.gflops_median)                     \
    X(number, "gbytes_per_s_best", k.gbytes_best)                   \
    X(number, "gbytes_per_s_median", k.gbytes_median)               \
    X(number, "flops_per_cycle", k.flops_per_cycle)                 \
    X(number, "bytes_per_cycle", k.bytes_per_cycle)                 \
    X(boolean, "noisy", k.noisy)                                    \
    X(integer, "held_up_retaken", r->held_up_retaken)               \
    X(integer, "held_up_kept", r->held_up_kept)

#define ROOFLINE_RUN_FIELDS(X)                                                                           \
    X(integer, "n", (long long)run->n)                                                                   \
    X(integer, "bytes_per_array", (long long)(run->n * sizeof(double)))                                  \
    X(integer, "threads", run->threads)                                                                  \
    X(text, "proc_bind", run->placement.proc_bind)                                                       \
    X(boolean, "proc_bind_rejected", run->placement.proc_bind_rejected)                                  \
    X(text, "places", run->placement.places)                                                             \
    X(boolean, "places_rejected", run->placement.places_rejected)                                        \
    X(number, "min_sample_time_s", run->min_time)                                                        \
    X(text, "clock", "CLOCK_MONOTONIC")                                                                  \
    X(number, "huge_page_share", run->huge_page_share >= 0.0 ? run->huge_page_share : NAN)               \
    X(number, "clock_ghz_loaded", run->loaded_clock_ghz > 0.0 ? run->loaded_clock_ghz : NAN)             \
    X(number, "clock_ghz_loaded_min", run->loaded_clock_min_ghz > 0.0 ? run->loaded_clock_min_ghz : NAN) \
    X(number, "clock_ghz_loaded_max", run->loaded_clock_max_ghz > 0.0 ? run->loaded_clock_max_ghz : NAN) \
    X(integer, "samples", run->samples)

// The profile's and machine's facts, which JSON nests in objects of their
// own and CSV adds to each row after the run's fields (less "samples"), with
// features and caches (their texts, written by the caller) in scope too.
#define ROOFLINE_FACT_FIELDS(X)                                         \
    X(text, "profile", run->profile->name)                              \
    X(integer, "vector_width", run->profile->vector_width)              \
    X(boolean, "fma_contraction", run->profile->fma_contraction)        \
    X(text, "required_features", features)                              \
    X(text, "cpu_model", run->machine.cpu_model)                        \
    X(integer, "logical_cpus", run->machine.logical_cpus)               \
    X(number, "clock_ghz", run->clock_ghz > 0.0 ? run->clock_ghz : NAN) \
    X(number, "timer_resolution_s", run->timer_resolution)              \
    X(text, "caches", caches)                                           \
    X(text, "version", ROOFLINE_VERSION)

enum {
    RESULT_FIELDS = 0 ROOFLINE_RESULT_FIELDS(FIELD_COUNT),
    RUN_FIELDS = 0 ROOFLINE_RUN_FIELDS(FIELD_COUNT),
    FACT_FIELDS = 0 ROOFLINE_FACT_FIELDS(FIELD_COUNT),
    CSV_FACT_FIELDS = RUN_FIELDS - 1 + FACT_FIELDS,  // what follows a result in a CSV row
};

// "memory", "compute" or "either": the bound as the outputs name it.
const char *kernel_bound_name(enum kernel_bound bound);

// A kernel's figures, and the run's facts with "samples" last.
void result_fields(const struct kernel_result *r, const struct stats_run *run, struct field f[RESULT_FIELDS]);
void run_fields(const struct stats_run *run, struct field f[RUN_FIELDS]);

// JSON: the document's opening up to and with its "run" object.
void print_json_head(const struct stats_run *run);

// CSV: the facts of the run, profile and machine that follow each result,
// their texts written into features and caches.
void fact_fields(const struct stats_run *run, char *features, size_t features_size, char *caches, size_t caches_size,
                 struct field f[CSV_FACT_FIELDS]);

// The table: the run's header lines, the column names and one kernel's row,
// each row after a leading column of lead_width when lead is not NULL.
void print_table_head(const struct stats_run *run);
void print_table_columns(const char *lead, int lead_width);
void print_table_row(const char *lead, int lead_width, const struct kernel_result *r, const struct stats_run *run);

#endif
