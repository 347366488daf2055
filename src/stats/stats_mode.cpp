// Statistics mode: the same arrays and warm-up as the plain run, then each
// kernel timed in calibrated samples on a team of threads.
#include "stats_mode.h"

#include <errno.h>
#include <omp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "aikern.h"
#include "arrays.h"
#include "errors.h"
#include "held_up.h"
#include "huge_pages.h"
#include "placement.h"
#include "sample_summary.h"
#include "stats_clock.h"
#include "stats_hooks.h"
#include "stats_report.h"
#include "team_block.h"
#include "warm_up.h"

struct stats_hooks stats_hooks;

typedef void kernel_fn(double *a, double *b, double *c, uint64_t n);

// Each kernel by name, one case per row of the kernel table. A sample calls
// the function it is given k times in a row, so the call is the only work a
// sample adds to the kernel.
static kernel_fn *kernel_function(enum kernel_id id)
{
    switch (id) {
#define ROOFLINE_KERNEL_CASE(function, ...) \
    case function##_id:                     \
        return function;
        ROOFLINE_KERNELS(ROOFLINE_KERNEL_CASE)
#undef ROOFLINE_KERNEL_CASE
    case KERNEL_COUNT:
        break;
    }
    return NULL;
}

// The kernels a run times, in the table's order: the plain run's five, in its
// order and under its labels, then the sink kernels with --all and the sweep
// with --sweep, up to --sweep-max FLOPs per element. Returns how many it put
// into ids.
static int timed_kernels(const struct stats_options *opts, enum kernel_id ids[KERNEL_COUNT])
{
    int count = 0;
    for (int id = 0; id < KERNEL_COUNT; id++) {
        enum kernel_set set = kernel_costs[id].set;
        if (set == KERNEL_SET_PLAIN || (set == KERNEL_SET_SINK && opts->all_kernels)
            || (set == KERNEL_SET_SWEEP && opts->sweep
                && (opts->sweep_most_flops == 0 || kernel_costs[id].flops <= opts->sweep_most_flops)))
            ids[count++] = (enum kernel_id)id;
    }
    return count;
}

struct arrays {
    double *a, *b, *c;
    uint64_t n;       // the elements the kernels work on
    uint64_t values;  // each array's length: n and the gaps between the team's blocks (team_block.h)
};

// The size of the teams the samples really ran on: the runtime may start
// fewer threads than asked for (OMP_THREAD_LIMIT, for one).
static int team_size = 1;

// When each thread of the last sample's team started and finished its
// calls; the finishes from the sample's start.
static double thread_start[STATS_MAX_THREADS];
static double thread_finish[STATS_MAX_THREADS];

// Each thread's earliest finish so far among the samples of `best_calls`
// calls of one kernel (held_up.h).
static double thread_best[STATS_MAX_THREADS];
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
    int team = 1;
#pragma omp parallel num_threads(threads)
    {
        int t = omp_get_thread_num();
        uint64_t begin, count;
        team_block_in_arrays(x->n, (uint64_t)omp_get_num_threads(), (uint64_t)t, &begin, &count);
        // Starting the threads is not the kernel's time. Each thread reads
        // the clock as it leaves the barrier, and the sample starts with the
        // first of them: a thread that leaves late does not shorten it.
#pragma omp barrier
        thread_start[t] = monotonic_seconds();
#pragma omp master
        team = omp_get_num_threads();
        thread_finish[t] = 0.0;
        if (count > 0) {
            for (uint64_t k = 0; k < calls; k++)
                fn(x->a + begin, x->b + begin, x->c + begin, count);
            thread_finish[t] = monotonic_seconds();
        }
    }
    double end = monotonic_seconds();
    double start = thread_start[0];
    for (int t = 1; t < team; t++)
        start = thread_start[t] < start ? thread_start[t] : start;
    double seconds = end - start;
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
        team_block_in_arrays(x->n, (uint64_t)omp_get_num_threads(), (uint64_t)omp_get_thread_num(), &begin, &count);
        for (uint64_t i = begin; i < begin + count; i++)
            warm_up_element(x->a, x->b, x->c, i);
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
    static double ghz[STATS_MAX_THREADS];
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
    // A thread whose chain could not be timed has no clock to count.
    int measured = 0;
    for (int t = 0; t < team; t++)
        if (ghz[t] > 0.0)
            ghz[measured++] = ghz[t];
    if (measured == 0)
        return;  // the loaded clock stays 0: not measured
    struct sample_summary s = summarize_samples(ghz, measured);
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
// regions, an interrupt) would otherwise settle on too few calls. One call
// that already lasts min_time needs no confirming: no count is smaller, and
// at the largest arrays, where one call lasts many times min_time, the
// confirmations would add two of the kernel's few calls. The calibration
// samples also warm the kernel up.
static uint64_t calibrate_calls(kernel_fn *fn, const struct arrays *x, int threads, double min_time)
{
    const int confirmations = 3;
    uint64_t calls = 1;
    for (int ok = 0; ok < confirmations && calls < most_calls;) {
        if (time_sample(fn, x, threads, calls, NULL) >= min_time) {
            if (calls == 1)
                break;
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
    fprintf(stderr, "\r\033[K%s: kernel %d of %d (%s), sample %d of %d", prog_name, kernel, kernels, label, sample,
            samples);
    fflush(stderr);
}

// The facts of the run that hold before any kernel is timed: the build, the
// machine, the placement in force, the samples and their shortest length.
static void describe_run(uint64_t n, int samples, const struct stats_options *opts, struct stats_run *run)
{
    run->profile = current_build_profile();
    read_machine_info("/proc/cpuinfo", "/sys/devices/system/cpu", &run->machine);
    // Every output names the cause where there is one; the JSON document has
    // no place for it but here.
    if (run->machine.caches_errno != 0)
        warning("Cannot read %s of the cache information in sysfs: %s", run->machine.cache_count > 0 ? "some" : "any",
                strerror(run->machine.caches_errno));
    run->n = n;
    // The placement in force, as the OpenMP runtime holds it; a setting it
    // rejected is reported, not taken for what runs.
    read_placement(&run->placement);
    warn_of_rejected_placement(&run->placement);
    run->samples = samples;
    run->timer_resolution = timer_resolution_seconds();
    // A sample must last at least 1000 clock ticks to be timed to 0.1 %.
    run->min_time = opts->min_time;
    if (run->min_time < 1000.0 * run->timer_resolution)
        run->min_time = 1000.0 * run->timer_resolution;
    run->clock_ghz = measure_clock_ghz();
}

// The arrays, warmed up by the team that will run the kernels, and how much
// of them lies in 2 MiB pages.
static void prepare_arrays(uint64_t n, int threads, struct arrays *x, struct stats_run *run)
{
    x->n = n;
    x->values = team_array_values(n, (uint64_t)threads);
    // Arrays on a 2 MiB boundary, advised for 2 MiB pages: a vector load
    // that straddles two cache lines costs a third of the bandwidth from L2,
    // and the allocator's 16-byte alignment would make every other one do
    // so; and 4 kB pages cost page walks from L3 (huge_pages.h). The kernels
    // do not depend on either; the measurement does.
    allocate_arrays(x->values, true, &x->a, &x->b, &x->c);
    // The warm-up runs on the same team size as the kernels, so each thread
    // first touches the block it will work on.
    omp_set_num_threads(threads);
    settle_team(threads);
    warm_up(x, threads);
    // The warm-up has faulted every page in: the pages the kernels start on,
    // as of now (the kernel may still merge 4 kB pages into huge ones later).
    void *const mappings[] = {x->a, x->b, x->c};
    run->huge_page_share = huge_page_share(mappings, 3, x->values * sizeof(double));
}

// What one kernel's samples are timed with.
struct sampling {
    kernel_fn *fn;
    const struct arrays *x;
    int threads;
    int kernel;  // its place among the timed kernels
    int kernels;
    const char *label;
    int samples;
    bool progress;
};

// The held-up takes of one kernel's samples: thrown away, and kept.
struct held_up_count {
    int retaken, kept;
};

// Sample s of a kernel, per call. A sample in which one thread was held up is
// taken again, up to three times, and the kernel's retakes are at most as
// many as its samples: on a machine that stays busy every take is held up,
// and retaking them all would only make the run longer. The last take counts
// whatever it shows.
static double take_sample(const struct sampling *k, int s, uint64_t calls, struct held_up_count *held)
{
    for (int take = 0;; take++) {
        bool held_up;
        if (stats_hooks.before_sample)
            stats_hooks.before_sample(k->kernel, s);
        double per_call = time_sample(k->fn, k->x, k->threads, calls, &held_up) / (double)calls;
        if (stats_hooks.after_sample)
            stats_hooks.after_sample(k->kernel, s, per_call);
        bool again = held_up;
        if (stats_hooks.agree_retake)
            again = stats_hooks.agree_retake(held_up);
        if (!again)
            return per_call;
        if (take == most_retakes || held->retaken >= k->samples) {
            held->kept += held_up;
            return per_call;
        }
        held->retaken++;
    }
}

// Every sample of a kernel at `calls` calls each, into per_call; the counts
// are those of the samples returned.
static struct held_up_count take_samples(const struct sampling *k, uint64_t calls, double *per_call)
{
    struct held_up_count held = {0, 0};
    for (int s = 0; s < k->samples; s++) {
        if (k->progress)
            show_progress(k->kernel + 1, k->kernels, k->label, s + 1, k->samples);
        per_call[s] = take_sample(k, s, calls, &held);
    }
    return held;
}

// One kernel, measured: an untimed call, the calibration, then the samples.
static struct kernel_result measure_kernel(const struct sampling *k, enum kernel_id id, double min_time,
                                           double *per_call)
{
    if (k->progress)
        show_progress(k->kernel + 1, k->kernels, k->label, 0, k->samples);
    // One untimed call first: page mapping, caches and branch predictors
    // settle before anything is measured.
    settle_team(k->threads);
    forget_thread_records();
    time_sample(k->fn, k->x, k->threads, 1, NULL);
    uint64_t calls = calibrate_calls(k->fn, k->x, k->threads, min_time);
    if (stats_hooks.agree_calls)
        calls = stats_hooks.agree_calls(k->kernel, calls);
    // The calibration can be fooled by a slow start (a new thread team's
    // first regions can take milliseconds): when the samples themselves turn
    // out shorter than the minimum time at their median, they are taken
    // again with twice the calls.
    struct held_up_count held = take_samples(k, calls, per_call);
    struct sample_summary seconds = summarize_samples(per_call, k->samples);
    for (;;) {
        bool retake = seconds.median * (double)calls < min_time && calls < most_calls;
        if (stats_hooks.agree_retake)
            retake = stats_hooks.agree_retake(retake);
        if (!retake)
            break;
        calls *= 2;
        held = take_samples(k, calls, per_call);
        seconds = summarize_samples(per_call, k->samples);
    }
    struct kernel_result r;
    r.label = k->label;
    r.cost = &kernel_costs[id];
    r.calls_per_sample = calls;
    r.seconds = seconds;
    r.held_up_retaken = held.retaken;
    r.held_up_kept = held.kept;
    return r;
}

void run_stats(uint64_t n, int samples, const struct stats_options *opts)
{
    struct stats_run run = {};
    team_size = opts->threads;
    describe_run(n, samples, opts, &run);

    double *per_call = (double *)malloc((size_t)samples * sizeof(double));
    if (per_call == NULL)
        bail_out("Cannot hold %d samples", samples);
    struct arrays x;
    prepare_arrays(n, opts->threads, &x, &run);

    enum kernel_id timed[KERNEL_COUNT];
    int kernels = timed_kernels(opts, timed);
    // The processes that run together may agree to stop here; they have
    // said why by then.
    if (stats_hooks.ready && !stats_hooks.ready(&run, kernels))
        exit(1);
    struct kernel_result results[KERNEL_COUNT];
    bool progress = progress_wanted();
    for (int i = 0; i < kernels; i++) {
        const struct sampling k = {kernel_function(timed[i]),    &x,      opts->threads, i, kernels,
                                   kernel_costs[timed[i]].label, samples, progress};
        results[i] = measure_kernel(&k, timed[i], run.min_time, per_call);
    }
    if (progress) {
        fprintf(stderr, "\r\033[K");
        fflush(stderr);
    }

    // The clock the team runs at under this build's arithmetic, for the
    // per-cycle figures.
    settle_team(opts->threads);
    measure_loaded_clock(kernel_function(kernel_8_1_fuseaware_id), opts->threads, &run);
    // The team size the samples really ran on.
    run.threads = team_size;
    if (stats_hooks.report)
        stats_hooks.report(opts->format, &run, results, kernels);
    else
        print_stats_report(opts->format, &run, results, kernels);
}
