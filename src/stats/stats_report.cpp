// Statistics mode's outputs. The table is for reading; CSV and JSON carry the
// per-kernel results and the run's facts under the same names, each from one
// list of fields. The profile and machine facts are written out for each
// format: nested objects in JSON, further columns in CSV.
#include "stats_report.h"

#include <math.h>
#include <stdio.h>

#include "text_output.h"

#ifndef ROOFLINE_VERSION
#error "the build defines ROOFLINE_VERSION"
#endif

// Turns a kernel's per-call times into rates; result_fields and print_table_row both go through
// here, so all formats report the same figures. The minimum time gives the best rate and the
// median time the typical one. run->n and the kernel's costs must be those the times were measured
// with.
struct kernel_rates kernel_rates_of(const struct kernel_result *r, const struct stats_run *run)
{
    // Work of one call over all n elements, converted to double before multiplying so that the
    // product is not formed in integers. With 2 FLOPs and 24 bytes per element, n = 1000000 and a
    // best time of 0.001 s, flops is 2e6 and bytes 24e6, which gives 2 GFLOP/s and 24 GB/s.
    const double flops = (double)r->cost->flops * (double)run->n;
    const double bytes = (double)(r->cost->bytes_read + r->cost->bytes_written) * (double)run->n;
    struct kernel_rates k;
    // FLOPs per byte read or written; n cancels out, so this depends on the kernel's costs alone.
    k.intensity = (double)r->cost->flops / (double)(r->cost->bytes_read + r->cost->bytes_written);
    k.gflops_best = flops / r->seconds.min * 1e-9;
    k.gflops_median = flops / r->seconds.median * 1e-9;
    k.gbytes_best = bytes / r->seconds.min * 1e-9;
    k.gbytes_median = bytes / r->seconds.median * 1e-9;
    // Every thread runs on a core of its own at the clock the team showed
    // under this build's arithmetic, so a call of the best time lasts that
    // many cycles on each of them; without a measured clock there is no
    // per-cycle figure.
    const double ghz = run->loaded_clock_ghz > 0.0 ? run->loaded_clock_ghz : run->clock_ghz;
    // Cycles summed over the whole team, which makes the two figures below averages per core. A
    // best time of 0.001 s at 3 GHz on 4 threads is 12e6 cycles, so 24e6 FLOPs come to 2 per
    // cycle.
    const double cycles = r->seconds.min * ghz * 1e9 * run->threads;
    // NaN marks a figure that cannot be given; print_table_row tests for it and prints a dash.
    k.flops_per_cycle = cycles > 0.0 ? flops / cycles : NAN;
    k.bytes_per_cycle = cycles > 0.0 ? bytes / cycles : NAN;
    // cv is a fraction here, so the limit is 5 %, and exactly 0.05 does not count as noisy. The
    // table's remark repeats the limit in words and has to change with it.
    k.noisy = r->seconds.cv > 0.05;
    return k;
}

const char *kernel_bound_name(enum kernel_bound bound)
{
    switch (bound) {
    case KERNEL_BOUND_MEMORY:
        return "memory";
    case KERNEL_BOUND_COMPUTE:
        return "compute";
    case KERNEL_BOUND_EITHER:
        return "either";
    }
    // The switch has no default, so a value outside the enumeration ends up here.
    return "unknown";
}

// Fills f in the order of ROOFLINE_RESULT_FIELDS, the one list behind both the JSON members and
// the CSV columns, so adding a result there changes both formats.
void result_fields(const struct kernel_result *r, const struct stats_run *run, struct field f[RESULT_FIELDS])
{
    struct kernel_rates k = kernel_rates_of(r, run);
    int n = 0;
    ROOFLINE_RESULT_FIELDS(FIELD_PUT)
}

void run_fields(const struct stats_run *run, struct field f[RUN_FIELDS])
{
    int n = 0;
    ROOFLINE_RUN_FIELDS(FIELD_PUT)
}

// ---- JSON ----

void print_json_head(const struct stats_run *run)
{
    // The text written here leaves the outermost JSON object open after "run". The caller goes on
    // with a comma and further members and writes the closing brace, as print_json does.
    const struct build_profile *p = run->profile;
    const struct machine_info *m = &run->machine;
    printf("{\"program\": \"roofline\", \"version\": ");
    json_string(ROOFLINE_VERSION);
    printf(",\n \"profile\": {\"name\": ");
    json_string(p->name);
    printf(", \"vector_width\": %d, \"fma_contraction\": %s, \"required_features\": [", p->vector_width,
           p->fma_contraction ? "true" : "false");
    // The separator carries the inner quotes and the printf below adds the outer pair, so two
    // names A and B become "A", "B". With no names nothing is printed and the array stays empty.
    char features[64];
    if (cpu_feature_names(p->required_features, "\", \"", features, sizeof features) > 0)
        printf("\"%s\"", features);
    printf("]},\n \"machine\": {\"cpu_model\": ");
    json_string(m->cpu_model);
    printf(", \"logical_cpus\": %d, \"clock_ghz\": ", m->logical_cpus);
    // A clock that is not positive means it was not measured, so NaN is passed on instead of a
    // figure that would read as a measurement.
    json_number(run->clock_ghz > 0.0 ? run->clock_ghz : NAN);
    printf(", \"timer_resolution_s\": ");
    json_number(run->timer_resolution);
    printf(",\n             \"caches\": [");
    for (int i = 0; i < m->cache_count; i++) {
        const struct cache_info *c = &m->caches[i];
        printf("%s{\"level\": %d, \"type\": ", i ? ", " : "", c->level);
        json_string(c->type);
        printf(", \"size_bytes\": %llu, \"shared_by_cpus\": %d}", (unsigned long long)c->size_bytes, c->shared_by_cpus);
    }
    printf("]},\n \"run\": ");
    struct field f[RUN_FIELDS];
    run_fields(run, f);
    json_fields(f, RUN_FIELDS);
}

static void print_json(const struct stats_run *run, const struct kernel_result *results, int count)
{
    print_json_head(run);
    struct field f[RESULT_FIELDS];
    printf(",\n \"results\": [");
    for (int i = 0; i < count; i++) {
        // The comma goes before each result but the first, so none trails; a count of zero leaves
        // an empty array.
        printf(i ? ",\n  " : "\n  ");
        result_fields(&results[i], run, f);
        json_fields(f, RESULT_FIELDS);
    }
    printf("]}\n");
}

// ---- CSV ----

// The facts of the run, profile and machine follow each result row, so rows
// from several runs can be concatenated under one header.
void fact_fields(const struct stats_run *run, char *features, size_t features_size, char *caches, size_t caches_size,
                 struct field f[CSV_FACT_FIELDS])
{
    run_fields(run, f);
    // The facts start on the last slot run_fields has just filled and so replace it. This relies
    // on "samples" being the last entry of ROOFLINE_RUN_FIELDS.
    int n = RUN_FIELDS - 1;  // without "samples"
    cpu_feature_names(run->profile->required_features, " ", features, features_size);
    format_cache_summary(&run->machine, caches, caches_size);
    ROOFLINE_FACT_FIELDS(FIELD_PUT)
}

static void print_csv(const struct stats_run *run, const struct kernel_result *results, int count)
{
    struct field r[RESULT_FIELDS], facts[CSV_FACT_FIELDS];
    char features[32], caches[512];
    // The facts are the same for each row, so they are gathered once; the two text buffers stay in
    // scope until the last row is written.
    fact_fields(run, features, sizeof features, caches, sizeof caches, facts);
    // The pass with i = -1 writes the header: a count of 2 gives one header line and two rows.
    // That pass takes its fields from results[0], so at least one result is required.
    for (int i = -1; i < count; i++) {
        result_fields(&results[i < 0 ? 0 : i], run, r);
        csv_row(r, RESULT_FIELDS, i < 0);
        putchar(',');
        csv_row(facts, CSV_FACT_FIELDS, i < 0);
        putchar('\n');
    }
}

// ---- table ----

void print_table_head(const struct stats_run *run)
{
    char profile[160], caches[512];
    describe_build_profile(run->profile, profile, sizeof profile);
    format_cache_summary(&run->machine, caches, sizeof caches);

    printf("roofline %s, kernel build %s\n", ROOFLINE_VERSION, profile);
    printf("processor: ");
    write_utf8_text(stdout, run->machine.cpu_model);
    printf(", %d logical CPUs, ", run->machine.logical_cpus);
    if (run->clock_ghz > 0.0)
        printf("clock %.2f GHz (measured)\n", run->clock_ghz);
    else
        printf("clock not measured\n");
    if (run->loaded_clock_ghz > 0.0)
        printf("clock under this build's arithmetic: %.2f GHz (%d thread%s: %.2f to %.2f GHz)\n", run->loaded_clock_ghz,
               run->threads, run->threads == 1 ? "" : "s", run->loaded_clock_min_ghz, run->loaded_clock_max_ghz);
    else
        printf("clock under this build's arithmetic: not measured\n");
    printf("caches: %s\n", caches);
    printf("arrays: n = %llu, %llu bytes per array; %d thread%s, proc_bind %s, places %s\n", (unsigned long long)run->n,
           (unsigned long long)(run->n * sizeof(double)), run->threads, run->threads == 1 ? "" : "s",
           run->placement.proc_bind, run->placement.places);
    // Names only the variables that were rejected, joined by "and" when both were.
    if (run->placement.places_rejected || run->placement.proc_bind_rejected)
        printf("placement: the OpenMP runtime rejected%s%s%s; proc_bind and places above are what it runs with\n",
               run->placement.places_rejected ? " OMP_PLACES" : "",
               run->placement.places_rejected && run->placement.proc_bind_rejected ? " and" : "",
               run->placement.proc_bind_rejected ? " OMP_PROC_BIND" : "");
    // A negative share means unknown. The percentage is cut to a tenth, not rounded, so 0.9996
    // shows as 99.9 and 100.0 appears only for a full share.
    if (run->huge_page_share >= 0.0)
        printf("pages: %.1f %% of the arrays' mappings in 2 MiB pages\n", floor(1000.0 * run->huge_page_share) / 10.0);
    else
        printf("pages: not known how much of the arrays' mappings is in 2 MiB pages\n");
    printf("samples: %d per kernel, each at least %.6f s (CLOCK_MONOTONIC, resolution %.1e s)\n\n", run->samples,
           run->min_time, run->timer_resolution);
}

// lead is an optional extra first column, left out when NULL. Heading and rows line up only if
// print_table_row gets the same choice and the same lead_width.
void print_table_columns(const char *lead, int lead_width)
{
    if (lead != NULL)
        printf("%-*s ", lead_width, lead);
    // These widths mirror those in print_table_row, including its dashes for missing per-cycle
    // figures; change them together.
    printf("%-22s %-29s %9s %12s %11s %14s %7s %4s %7s %12s %12s %12s %12s %12s %6s %10s %8s\n", "label", "kernel",
           "best GB/s", "best GFLOP/s", "median GB/s", "median GFLOP/s", "FLOP/B", "FLOP", "B", "calls/sample", "min s",
           "median s", "mean s", "max s", "cv %", "FLOP/cycle", "B/cycle");
}

void print_table_row(const char *lead, int lead_width, const struct kernel_result *r, const struct stats_run *run)
{
    struct kernel_rates k = kernel_rates_of(r, run);
    if (lead != NULL)
        printf("%-*s ", lead_width, lead);
    printf("%-22s %-29s %9.2f %12.2f %11.2f %14.2f %7.4f %4d %7d %12llu %12.4e %12.4e %12.4e %12.4e %6.2f", r->label,
           r->cost->name, k.gbytes_best, k.gflops_best, k.gbytes_median, k.gflops_median, k.intensity, r->cost->flops,
           r->cost->bytes_read + r->cost->bytes_written, (unsigned long long)r->calls_per_sample, r->seconds.min,
           r->seconds.median, r->seconds.mean, r->seconds.max, 100.0 * r->seconds.cv);
    // Both per-cycle figures come from the same cycle count, so testing one covers both.
    if (isfinite(k.flops_per_cycle))
        printf(" %10.3f %8.3f", k.flops_per_cycle, k.bytes_per_cycle);
    else
        printf(" %10s %8s", "-", "-");
    // The chosen string is itself the format, hence the doubled percent sign.
    printf(k.noisy ? "  noisy: cv above 5 %%" : "");
    if (r->held_up_retaken > 0 || r->held_up_kept > 0)
        printf("  held up: %d sample%s taken again, %d kept", r->held_up_retaken, r->held_up_retaken == 1 ? "" : "s",
               r->held_up_kept);
    putchar('\n');
}

static void print_table(const struct stats_run *run, const struct kernel_result *results, int count)
{
    print_table_head(run);
    print_table_columns(NULL, 0);
    for (int i = 0; i < count; i++)
        print_table_row(NULL, 0, &results[i], run);
}

void print_stats_report(enum stats_format format, const struct stats_run *run, const struct kernel_result *results,
                        int count)
{
    // The results are written in the order they are given, whatever the format.
    switch (format) {
    case STATS_FORMAT_TABLE:
        print_table(run, results, count);
        break;
    case STATS_FORMAT_CSV:
        print_csv(run, results, count);
        break;
    case STATS_FORMAT_JSON:
        print_json(run, results, count);
        break;
    }
}
