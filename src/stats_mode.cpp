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
#include "held_up.h"
#include "huge_pages.h"
#include "placement.h"
#include "stats_clock.h"
#include "stats_report.h"
#include "sample_summary.h"
#include "team_block.h"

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

// The largest team statistics mode runs (--threads).
enum { most_threads = 4096 };

// When each thread of the last sample's team finished its calls, from the
// sample's start.
static double thread_finish[most_threads];

// Each thread's earliest finish so far among the samples of `best_calls`
// calls of one kernel (held_up.h).
static double thread_best[most_threads];
static uint64_t best_calls = 0;

// Starts each thread's record afresh, for a new kernel.
static void forget_thread_records(void)
{
    best_calls = 0;
}

// Whether a thread of the last sample's team of `team` was held up, against
// the samples of the same kernel and length before it.
static bool team_was_held_up(int team, uint64_t calls)
{
    bool fresh = calls != best_calls;
    best_calls = calls;
    return held_up_sample(thread_best, thread_finish, team, fresh);
}

// Times `calls` consecutive calls of fn on the whole arrays. With more than
// one thread, one team runs the sample: each thread calls fn on its own
// block, the sample starts once the whole team has started and ends at the
// region's closing barrier. Every sample of a team adds to each thread's
// record; held_up, where given, tells whether a thread of the team finished
// far behind its record.
static double time_sample(kernel_fn *fn, const struct arrays *x, int threads, uint64_t calls, bool *held_up)
{
    if (held_up != NULL)
        *held_up = false;
    if (threads == 1) {
        double t0 = monotonic_seconds();
        for (uint64_t k = 0; k < calls; k++)
            fn(x->a, x->b, x->c, x->n);
        return monotonic_seconds() - t0;
    }
    double start = 0.0;
    int team = 1;
#pragma omp parallel num_threads(threads)
    {
        int t = omp_get_thread_num();
        uint64_t begin, count;
        team_block(x->n, (uint64_t)omp_get_num_threads(), (uint64_t)t, &begin, &count);
        // Starting the threads is not the kernel's time.
#pragma omp barrier
#pragma omp master
        {
            team = omp_get_num_threads();
            start = monotonic_seconds();
        }
        thread_finish[t] = 0.0;
        if (count > 0) {
            for (uint64_t k = 0; k < calls; k++)
                fn(x->a + begin, x->b + begin, x->c + begin, count);
            thread_finish[t] = monotonic_seconds();
        }
    }
    double seconds = monotonic_seconds() - start;
    if (team < team_size)
        team_size = team;
    for (int t = 0; t < team; t++)
        thread_finish[t] = thread_finish[t] > 0.0 ? thread_finish[t] - start : 0.0;
    bool late = team_was_held_up(team, calls);
    if (held_up != NULL)
        *held_up = late;
    return seconds;
}

// The warm-up of statistics mode: the plain run's doubling of every element,
// split as the samples split the arrays, so that each thread first touches,
// and caches, the block it will work on.
static void warm_up(const struct arrays *x, int threads)
{
#pragma omp parallel num_threads(threads)
    {
        uint64_t begin, count;
        team_block(x->n, (uint64_t)omp_get_num_threads(), (uint64_t)omp_get_thread_num(), &begin, &count);
        for (uint64_t i = begin; i < begin + count; i++) {
            x->a[i] = 2.0 * x->a[i];
            x->b[i] = 2.0 * x->b[i];
            x->c[i] = 2.0 * x->c[i];
        }
    }
}

// The clock under the build's own load, on every thread of the team at once.
// Cores that lower their clock for wide vector arithmetic raise it again only
// a millisecond or more after the last such instruction, so each thread runs
// the build's densest arithmetic kernel ("8 fuseaware") over an L1-sized
// block of zeros, as the timed kernels see zeros, for 2 ms, and times the
// dependent-add chain (1 million cycles, about 0.3 ms) right after it. Five
// rounds, the team in step at each; each thread's fastest chain counts.
static void measure_loaded_clock(kernel_fn *burst, int threads, struct stats_run *run)
{
    enum { block_elements = 2048, rounds = 5 };
    const double burst_seconds = 0.002;
    const uint64_t chain_iterations = 10000;
    static double ghz[most_threads];
    int team = 1;
#pragma omp parallel num_threads(threads)
    {
        int t = omp_get_thread_num();
#pragma omp master
        team = omp_get_num_threads();
        double block[block_elements] = {0.0};
        double fastest = 0.0;
        for (int r = 0; r < rounds; r++) {
#pragma omp barrier
            double t0 = monotonic_seconds();
            do
                burst(block, block, block, block_elements);
            while (monotonic_seconds() - t0 < burst_seconds);
            double measured = add_chain_ghz(chain_iterations);
            fastest = measured > fastest ? measured : fastest;
        }
        ghz[t] = fastest;
    }
    struct sample_summary s = summarize_samples(ghz, team);
    run->loaded_clock_ghz = s.median;
    run->loaded_clock_min_ghz = s.min;
    run->loaded_clock_max_ghz = s.max;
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

// How often one sample is taken again when a thread of its team was held up.
static const int most_retakes = 3;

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
        if (time_sample(fn, x, threads, calls, NULL) >= min_time) {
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

void run_stats(uint64_t n, int samples, const struct stats_options *opts)
{
    struct stats_run run;
    team_size = opts->threads;
    run.profile = current_build_profile();
    read_machine_info("/proc/cpuinfo", "/sys/devices/system/cpu", &run.machine);
    run.n = n;
    // The placement in force, as the OpenMP runtime holds it; a setting it
    // rejected is reported, not taken for what runs.
    read_placement(&run.placement);
    warn_of_rejected_placement(&run.placement);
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
    warm_up(&x, opts->threads);
    // The warm-up has faulted every page in: the pages the kernels start on,
    // as of now (the kernel may still merge 4 kB pages into huge ones later).
    void *const mappings[] = {x.a, x.b, x.c};
    run.huge_page_share = huge_page_share(mappings, 3, n * sizeof(double));

    int kernels = opts->all_kernels ? (int)(sizeof timed_kernels / sizeof timed_kernels[0]) : plain_kernel_count;
    struct kernel_result results[sizeof timed_kernels / sizeof timed_kernels[0]];
    bool progress = progress_wanted();
    for (int i = 0; i < kernels; i++) {
        kernel_fn *fn = kernel_function(timed_kernels[i].id);
        if (progress)
            show_progress(i + 1, kernels, timed_kernels[i].label, 0, samples);
        // One untimed call first: page mapping, caches and branch predictors
        // settle before anything is measured.
        settle_team(opts->threads);
        forget_thread_records();
        time_sample(fn, &x, opts->threads, 1, NULL);
        uint64_t calls = calibrate_calls(fn, &x, opts->threads, run.min_time);
        // The calibration can be fooled by a slow start (a new thread team's
        // first regions can take milliseconds): when the samples themselves
        // turn out shorter than the minimum time at their median, they are
        // taken again with twice the calls.
        struct sample_summary seconds;
        int retaken = 0, kept_held_up = 0;
        for (;;) {
            for (int s = 0; s < samples; s++) {
                if (progress)
                    show_progress(i + 1, kernels, timed_kernels[i].label, s + 1, samples);
                // A sample in which one thread was held up is taken again,
                // up to three times, and the kernel's retakes are at most as
                // many as its samples: on a machine that stays busy every
                // take is held up, and retaking them all would only make
                // the run longer. The last take counts whatever it shows.
                for (int take = 0;; take++) {
                    bool held_up;
                    per_call[s] = time_sample(fn, &x, opts->threads, calls, &held_up) / (double)calls;
                    if (!held_up)
                        break;
                    if (take == most_retakes || retaken >= samples) {
                        kept_held_up++;
                        break;
                    }
                    retaken++;
                }
            }
            seconds = summarize_samples(per_call, samples);
            if (seconds.median * (double)calls >= run.min_time || calls >= most_calls)
                break;
            calls *= 2;
        }
        results[i].label = timed_kernels[i].label;
        results[i].cost = &kernel_costs[timed_kernels[i].id];
        results[i].calls_per_sample = calls;
        results[i].seconds = seconds;
        results[i].held_up_retaken = retaken;
        results[i].held_up_kept = kept_held_up;
    }
    if (progress) {
        fprintf(stderr, "\r\033[K");
        fflush(stderr);
    }

    // The clock the team runs at under this build's arithmetic, for the
    // per-cycle figures.
    settle_team(opts->threads);
    measure_loaded_clock(kernel_function(KERNEL_8_1_FUSEAWARE), opts->threads, &run);
    // The team size the samples really ran on.
    run.threads = team_size;
    print_stats_report(opts->format, &run, results, kernels);
    finish_output();
}
