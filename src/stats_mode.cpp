// Statistics mode: the same arrays and warm-up as the plain run, then each
// kernel timed in calibrated samples on a team of threads.
#include "stats_mode.h"

#include <errno.h>
#include <omp.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include "aikern.h"
#include "driver.h"
#include "huge_pages.h"
#include "stats_clock.h"
#include "stats_hooks.h"
#include "stats_report.h"
#include "static_block.h"

struct stats_hooks stats_hooks;

typedef void kernel_fn(double *a, double *b, double *c, uint64_t n);

// Each kernel by name. A sample calls the function it is given k times in a
// row, so the call is the only work a sample adds to the kernel.
static kernel_fn *kernel_function(enum kernel_id id)
{
    switch (id) {
    case KERNEL_1_16_SIMPLE:
        return kernel_1_16_simple;
    case KERNEL_1_16_FUSEAWARE:
        return kernel_1_16_fuseaware;
    case KERNEL_8_1_SIMPLE:
        return kernel_8_1_simple;
    case KERNEL_8_1_FUSEAWARE:
        return kernel_8_1_fuseaware;
    case KERNEL_1_8_VO_DANGEROUS:
        return kernel_1_8_vo_dangerous;
    case KERNEL_1_16_SIMPLE_DANGEROUS:
        return kernel_1_16_simple_dangerous;
    case KERNEL_8_1_SIMPLE_DANGEROUS:
        return kernel_8_1_simple_dangerous;
    case KERNEL_COUNT:
        break;
    }
    return NULL;
}

// The kernels in the plain run's order and with its labels; the last two only
// with --all.
static const struct {
    const char *label;
    enum kernel_id id;
} timed_kernels[] = {
    {"1/16 simple", KERNEL_1_16_SIMPLE},
    {"1/16 fuseaware", KERNEL_1_16_FUSEAWARE},
    {"8 simple", KERNEL_8_1_SIMPLE},
    {"8 fuseaware", KERNEL_8_1_FUSEAWARE},
    {"1/8 vo", KERNEL_1_8_VO_DANGEROUS},
    {"1/16 simple dangerous", KERNEL_1_16_SIMPLE_DANGEROUS},
    {"8 simple dangerous", KERNEL_8_1_SIMPLE_DANGEROUS},
};
static const int plain_kernel_count = 5;

struct arrays {
    double *a, *b, *c;
    uint64_t n;
};

// The size of the teams the samples really ran on: the runtime may start
// fewer threads than asked for (OMP_THREAD_LIMIT, for one).
static int team_size = 1;

// Times `calls` consecutive calls of fn on the whole arrays. With more than
// one thread, one team runs the sample: each thread calls fn on its own static
// block, and the sample ends at the region's closing barrier.
static double time_sample(kernel_fn *fn, const struct arrays *x, int threads, uint64_t calls)
{
    double t0 = monotonic_seconds();
    if (threads == 1) {
        for (uint64_t k = 0; k < calls; k++)
            fn(x->a, x->b, x->c, x->n);
    } else {
#pragma omp parallel num_threads(threads)
        {
            int team = omp_get_num_threads();
            if (omp_get_thread_num() == 0 && team < team_size)
                team_size = team;
            uint64_t begin, count;
            static_block(x->n, (uint64_t)team, (uint64_t)omp_get_thread_num(), &begin, &count);
            if (count > 0)
                for (uint64_t k = 0; k < calls; k++)
                    fn(x->a + begin, x->b + begin, x->c + begin, count);
        }
    }
    return monotonic_seconds() - t0;
}

// A thread team can take milliseconds per region for its first few regions
// (threads starting, idle virtual CPUs waking up). Empty regions run until ten
// in a row are fast, for at most a second, before anything is timed on it.
static void settle_team(int threads)
{
    if (threads == 1)
        return;
    double start = monotonic_seconds();
    for (int fast = 0; fast < 10 && monotonic_seconds() - start < 1.0;) {
        double t0 = monotonic_seconds();
#pragma omp parallel num_threads(threads)
        {
        }
        fast = monotonic_seconds() - t0 < 1e-3 ? fast + 1 : 0;
    }
}

// The most calls one sample makes: far beyond any useful sample length, and
// far from overflowing the count.
static const uint64_t most_calls = (uint64_t)1 << 40;

// The smallest power of two of calls for which one sample lasts at least
// min_time, so that even an L1-sized call is timed far above the clock's
// resolution. A count is taken only when three samples in a row last that
// long: one sample slowed by a passing disturbance (a thread team's first
// regions, an interrupt) would otherwise settle on too few calls. The
// calibration samples also warm the kernel up.
static uint64_t calibrate_calls(kernel_fn *fn, const struct arrays *x, int threads, double min_time)
{
    const int confirmations = 3;
    uint64_t calls = 1;
    for (int ok = 0; ok < confirmations && calls < most_calls;) {
        if (time_sample(fn, x, threads, calls) >= min_time) {
            ok++;
        } else {
            ok = 0;
            calls *= 2;
        }
    }
    return calls;
}

// Progress on a terminal only: a run whose standard error is a file or a pipe
// writes nothing there unless it fails.
static bool progress_wanted(void)
{
    int saved_errno = errno;
    bool tty = isatty(STDERR_FILENO);
    errno = saved_errno;
    return tty;
}

static void show_progress(int kernel, int kernels, const char *label, int sample, int samples)
{
    fprintf(stderr, "\r\033[K%s: kernel %d of %d (%s), sample %d of %d", prog_name, kernel, kernels, label,
            sample, samples);
    fflush(stderr);
}

static const char *proc_bind_name(omp_proc_bind_t bind)
{
    switch (bind) {
    case omp_proc_bind_false:
        return "false";
    case omp_proc_bind_true:
        return "true";
    case omp_proc_bind_master:
        return "master";
    case omp_proc_bind_close:
        return "close";
    case omp_proc_bind_spread:
        return "spread";
    }
    return "unknown";
}

void run_stats(uint64_t n, int samples, const struct stats_options *opts)
{
    struct stats_run run;
    team_size = opts->threads;
    run.profile = current_build_profile();
    read_machine_info("/proc/cpuinfo", "/sys/devices/system/cpu", &run.machine);
    run.n = n;
    run.proc_bind = proc_bind_name(omp_get_proc_bind());
    // The places in force: as set, or the runtime's own when threads are
    // bound without OMP_PLACES.
    const char *places = getenv("OMP_PLACES");
    char default_places[64];
    if (places != NULL && places[0] != '\0') {
        run.places = places;
    } else if (omp_get_proc_bind() != omp_proc_bind_false) {
        snprintf(default_places, sizeof default_places, "runtime default, %d places", omp_get_num_places());
        run.places = default_places;
    } else {
        run.places = "unset";
    }
    run.samples = samples;
    run.timer_resolution = timer_resolution_seconds();
    // A sample must last at least 1000 clock ticks to be timed to 0.1 %.
    run.min_time = opts->min_time;
    if (run.min_time < 1000.0 * run.timer_resolution)
        run.min_time = 1000.0 * run.timer_resolution;
    run.clock_ghz = measure_clock_ghz();

    double *per_call = (double *)malloc((size_t)samples * sizeof(double));
    if (per_call == NULL)
        bail_out("Cannot hold %d samples", samples);

    struct arrays x;
    x.n = n;
    // Arrays on a 2 MiB boundary, advised for 2 MiB pages: a vector load
    // that straddles two cache lines costs a third of the bandwidth from L2,
    // and the allocator's 16-byte alignment would make every other one do
    // so; and 4 kB pages cost page walks from L3 (huge_pages.h). The kernels
    // do not depend on either; the measurement does.
    allocate_arrays(n, true, &x.a, &x.b, &x.c);
    // The warm-up runs on the same team size as the kernels, so each thread
    // first touches the block it will work on.
    omp_set_num_threads(opts->threads);
    settle_team(opts->threads);
    testkern(x.a, x.b, x.c, n);
    // The warm-up has faulted every page in: the pages the kernels start on,
    // as of now (the kernel may still merge 4 kB pages into huge ones later).
    void *const mappings[] = {x.a, x.b, x.c};
    run.huge_page_share = huge_page_share(mappings, 3, n * sizeof(double));

    int kernels = opts->all_kernels ? (int)(sizeof timed_kernels / sizeof timed_kernels[0]) : plain_kernel_count;
    if (stats_hooks.ready)
        stats_hooks.ready(&run, kernels);
    struct kernel_result results[sizeof timed_kernels / sizeof timed_kernels[0]];
    bool progress = progress_wanted();
    for (int i = 0; i < kernels; i++) {
        kernel_fn *fn = kernel_function(timed_kernels[i].id);
        if (progress)
            show_progress(i + 1, kernels, timed_kernels[i].label, 0, samples);
        // One untimed call first: page mapping, caches and branch predictors
        // settle before anything is measured.
        settle_team(opts->threads);
        time_sample(fn, &x, opts->threads, 1);
        uint64_t calls = calibrate_calls(fn, &x, opts->threads, run.min_time);
        if (stats_hooks.agree_calls)
            calls = stats_hooks.agree_calls(i, calls);
        // The calibration can be fooled by a slow start (a new thread team's
        // first regions can take milliseconds): when the samples themselves
        // turn out shorter than the minimum time at their median, they are
        // taken again with twice the calls.
        struct sample_summary seconds;
        for (;;) {
            for (int s = 0; s < samples; s++) {
                if (progress)
                    show_progress(i + 1, kernels, timed_kernels[i].label, s + 1, samples);
                if (stats_hooks.before_sample)
                    stats_hooks.before_sample(i, s);
                per_call[s] = time_sample(fn, &x, opts->threads, calls) / (double)calls;
                if (stats_hooks.after_sample)
                    stats_hooks.after_sample(i, s, per_call[s]);
            }
            seconds = summarize_samples(per_call, samples);
            bool retake = seconds.median * (double)calls < run.min_time && calls < most_calls;
            if (stats_hooks.agree_retake)
                retake = stats_hooks.agree_retake(retake);
            if (!retake)
                break;
            calls *= 2;
        }
        results[i].label = timed_kernels[i].label;
        results[i].cost = &kernel_costs[timed_kernels[i].id];
        results[i].calls_per_sample = calls;
        results[i].seconds = seconds;
    }
    if (progress) {
        fprintf(stderr, "\r\033[K");
        fflush(stderr);
    }

    // The team size the samples really ran on.
    run.threads = team_size;
    if (stats_hooks.report)
        stats_hooks.report(opts->format, &run, results, kernels);
    else
        print_stats_report(opts->format, &run, results, kernels);
    finish_output();
}
