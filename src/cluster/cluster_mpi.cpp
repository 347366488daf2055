// The MPI program's own part: MPI started before main, the statistics-mode
// hooks (stats_hooks.h) that keep the ranks in step, the gathering of every
// rank's samples on rank 0, and the ends of a run that fails on some ranks.
//
// The driver and statistics mode run unchanged on every rank. Rank 0 alone
// writes standard output; the other ranks' goes to /dev/null.
//
// Failures. Every failure of a rank before its samples (a bad argument, a
// missing processor feature, arrays it cannot allocate) ends that rank's run
// with status 1, and happens before the first collective call: so the ranks
// meet once, in the ready hook or in the exit handler of a rank whose run
// ended early, and agree there whether all of them go on. There they also
// compare what they were asked to run: ranks given another run count or
// kernel list would wait at calls the others never make, so such a job ends
// there with status 1 on every rank, rank 0 naming the first option that
// differs and which ranks were given what. Until then each rank
// keeps what it writes on standard error, so that rank 0 can print one
// message for all of them. A rank that ends later, in the middle of the
// samples, cannot be met any more: it ends every rank through MPI_Abort.
#include <mpi.h>

#include <errno.h>
#include <limits.h>
#include <math.h>
#include <omp.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "cluster_report.h"
#include "cluster_summary.h"
#include "errors.h"
#include "placement.h"
#include "stats_clock.h"
#include "stats_hooks.h"
#include "stats_report.h"

enum stage {
    STAGE_STARTING,  // before the ranks have agreed to go on
    STAGE_RUNNING,   // the samples: every rank must take part
    STAGE_DONE,      // everything gathered on rank 0
    STAGE_ENDED,     // MPI finalised
};
static enum stage stage = STAGE_STARTING;

static int world_rank, world_size;
static struct cluster_rank self;

// Standard error until the ranks have agreed to go on.
static FILE *real_stderr;
static FILE *kept_stderr;
static char *kept_text;
static size_t kept_size;

static int kernel_count, sample_count;
static double *sample_times;   // [kernel][sample], seconds per call
static double *sample_starts;  // [kernel][sample], this rank's clock
static double *clock_offsets;  // rank 0 only: [kernel][rank], each rank's clock lead over rank 0's

// ---- agreeing on the start ----

enum start_state {
    START_READY,     // at the ready hook
    START_FINISHED,  // ended with status 0 before it: --help, --version, a plain run
    START_FAILED,    // ended with status 1 before it, or failed in it
};

// What shapes the ranks' sequence of collective calls, as the command line
// gave it: ranks that differ in any of it would wait for each other at calls
// the others never make (another run count, kernel list or mode), or gather
// counts that do not match (another sample count). The size, the thread
// count and the format shape no call, but a report that sums up ranks of
// different sizes or team sizes under rank 0's would not tell the truth.
// Not here: the minimum sample time, since every rank takes the most calls
// any rank's calibration asked for and the ranks decide every retake
// together; and the build, since builds side by side share the kernel table.
struct run_shape {
    bool read;  // a run was read: not --help, --version or a refused command line
    bool stats;
    uint64_t n;
    int runs;
    bool all_kernels, sweep;
    int threads;
    enum stats_format format;
};
static struct run_shape shape;

// What every rank tells every other when they first meet.
struct start_head {
    int state;
    struct run_shape shape;
    char host[sizeof self.host];
};

struct start_note {
    char text[1024];  // what the rank wrote on standard error
};

// Hands back standard error and returns what was kept of it.
static const char *release_stderr(void)
{
    if (kept_stderr == NULL)
        return "";
    fclose(kept_stderr);
    kept_stderr = NULL;
    stderr = real_stderr;
    return kept_text != NULL ? kept_text : "";
}

// "rank 3 on vm", "ranks 1, 2 on vm and 3 on vm2": the chosen ranks, by host.
static void name_ranks(const struct start_head *heads, const bool *chosen, char *buf, size_t size)
{
    int total = 0;
    for (int r = 0; r < world_size; r++)
        total += chosen[r];
    int used = snprintf(buf, size, total == 1 ? "rank " : "ranks ");
    int count = 0;
    for (int r = 0; r < world_size && used >= 0 && (size_t)used < size; r++) {
        if (!chosen[r])
            continue;
        count++;
        bool last_of_host = true;
        for (int o = r + 1; o < world_size; o++)
            if (chosen[o]) {
                last_of_host = strcmp(heads[o].host, heads[r].host) != 0;
                break;
            }
        const char *sep = count == 1 ? "" : count == total ? " and " : ", ";
        int w = last_of_host ? snprintf(buf + used, size - (size_t)used, "%s%d on %s", sep, r, heads[r].host)
                             : snprintf(buf + used, size - (size_t)used, "%s%d", sep, r);
        if (w < 0)
            break;
        used += w;
    }
}

// The shape's options in the order they are compared, each as the value it
// has in `s` ("-r 3", "--format=json").
enum { SHAPE_OPTIONS = 7 };
static void shape_option(int option, const struct run_shape *s, char *buf, size_t size)
{
    static const char *const formats[] = {"--format=table", "--format=csv", "--format=json"};
    switch (option) {
    case 0:
        snprintf(buf, size, "%s", s->stats ? "statistics mode" : "the plain run");
        break;
    case 1:
        snprintf(buf, size, "-s %llu", (unsigned long long)s->n);
        break;
    case 2:
        snprintf(buf, size, "-r %d", s->runs);
        break;
    case 3:
        snprintf(buf, size, "%s", s->all_kernels ? "--all" : "no --all");
        break;
    case 4:
        snprintf(buf, size, "%s", s->sweep ? "--sweep" : "no --sweep");
        break;
    case 5:
        snprintf(buf, size, "--threads=%d", s->threads);
        break;
    default:
        snprintf(buf, size, "%s", formats[s->format]);
        break;
    }
}

// Whether the ranks that read a run were given different ones; if so, rank
// 0 says which ranks were given what, for the first option that differs.
static bool arguments_differ(const struct start_head *heads)
{
    enum { value_size = 48 };
    int first = 0;
    while (first < world_size && !heads[first].shape.read)
        first++;
    if (first == world_size)
        return false;
    char mine[value_size], theirs[value_size];
    int option = 0;
    for (; option < SHAPE_OPTIONS; option++) {
        shape_option(option, &heads[first].shape, mine, sizeof mine);
        bool differs = false;
        for (int r = first + 1; r < world_size && !differs; r++) {
            shape_option(option, &heads[r].shape, theirs, sizeof theirs);
            differs = heads[r].shape.read && strcmp(mine, theirs) != 0;
        }
        if (differs)
            break;
    }
    if (option == SHAPE_OPTIONS)
        return false;
    if (world_rank != 0)
        return true;
    // The ranks by value, each value in the order of its first rank.
    bool *chosen = (bool *)calloc((size_t)world_size, sizeof(bool));
    bool *named = (bool *)calloc((size_t)world_size, sizeof(bool));
    char *groups = (char *)malloc(4096);
    if (chosen == NULL || named == NULL || groups == NULL) {
        fprintf(stderr, "%s: the ranks were given different arguments; every rank of %d has ended \n", prog_name,
                world_size);
    } else {
        size_t used = 0;
        groups[0] = '\0';
        for (int r = 0; r < world_size; r++) {
            if (!heads[r].shape.read || named[r])
                continue;
            shape_option(option, &heads[r].shape, mine, sizeof mine);
            for (int o = 0; o < world_size; o++) {
                chosen[o] = false;
                if (o >= r && heads[o].shape.read && !named[o]) {
                    shape_option(option, &heads[o].shape, theirs, sizeof theirs);
                    chosen[o] = named[o] = strcmp(mine, theirs) == 0;
                }
            }
            char who[512];
            name_ranks(heads, chosen, who, sizeof who);
            int w = snprintf(groups + used, 4096 - used, "%s%s on %s", used ? ", " : "", mine, who);
            if (w < 0 || (size_t)w >= 4096 - used)
                break;
            used += (size_t)w;
        }
        fprintf(stderr, "%s: the ranks were given different arguments: %s; every rank of %d has ended \n", prog_name,
                groups, world_size);
    }
    fflush(stderr);
    free(chosen);
    free(named);
    free(groups);
    return true;
}

// Every rank calls this once, as `state`: the first time the ranks meet.
// Returns the start state of the run: START_READY when every rank is ready;
// otherwise rank 0 has printed why the run ends. A rank's own failure is
// told first, in its own words; then arguments that differ between the
// ranks; then ranks that ended on their own while others wanted to measure.
static enum start_state settle_start(enum start_state state)
{
    const char *text = release_stderr();
    struct start_head mine;
    memset(&mine, 0, sizeof mine);
    mine.state = state;
    mine.shape = shape;
    snprintf(mine.host, sizeof mine.host, "%s", self.host);
    struct start_head *heads = (struct start_head *)malloc((size_t)world_size * sizeof *heads);
    bool *chosen = (bool *)calloc((size_t)world_size, sizeof(bool));
    if (heads == NULL || chosen == NULL) {
        fprintf(stderr, "%s: Cannot agree with the other ranks; ending them all \n", prog_name);
        MPI_Abort(MPI_COMM_WORLD, 1);
    }
    MPI_Allgather(&mine, (int)sizeof mine, MPI_BYTE, heads, (int)sizeof mine, MPI_BYTE, MPI_COMM_WORLD);
    int ready = 0, failed = 0;
    for (int r = 0; r < world_size; r++) {
        ready += heads[r].state == START_READY;
        failed += heads[r].state == START_FAILED;
    }
    enum start_state verdict = ready == world_size ? START_READY : failed > 0 ? START_FAILED : START_FINISHED;
    if (failed == 0 && arguments_differ(heads)) {
        free(heads);
        free(chosen);
        return START_FAILED;
    }
    // The ranks end together when some ended before the samples: with a
    // failure, or without one when the others wanted to measure.
    bool explain = verdict == START_FAILED || (verdict == START_FINISHED && ready > 0);
    if (!explain) {
        fputs(text, stderr);
        free(heads);
        free(chosen);
        return verdict;
    }
    struct start_note note;
    memset(&note, 0, sizeof note);
    snprintf(note.text, sizeof note.text, "%s", text);
    struct start_note *notes = NULL;
    if (world_rank == 0) {
        notes = (struct start_note *)malloc((size_t)world_size * sizeof *notes);
        if (notes == NULL) {
            fprintf(stderr, "%s: Some ranks failed; every rank has ended \n", prog_name);
            MPI_Abort(MPI_COMM_WORLD, 1);
        }
    }
    MPI_Gather(&note, (int)sizeof note, MPI_BYTE, notes, (int)sizeof note, MPI_BYTE, 0, MPI_COMM_WORLD);
    if (world_rank == 0) {
        int why = verdict == START_FAILED ? START_FAILED : START_FINISHED;
        int first = -1, count = 0;
        for (int r = 0; r < world_size; r++) {
            chosen[r] = heads[r].state == why;
            count += chosen[r];
            if (chosen[r] && first < 0)
                first = r;
        }
        char named[512];
        name_ranks(heads, chosen, named, sizeof named);
        const char *what = why == START_FAILED ? "failed" : "ended before the samples";
        // A single process says what the program without MPI says.
        if (world_size == 1)
            ;
        else if (count == 1)
            fprintf(stderr, "%s: %s %s, so every rank of %d has ended:\n", prog_name, named, what, world_size);
        else
            fprintf(stderr, "%s: %s %s, so every rank of %d has ended; rank %d:\n", prog_name, named, what, world_size,
                    first);
        fputs(notes[first].text, stderr);
        fflush(stderr);
        free(notes);
    }
    free(heads);
    free(chosen);
    return verdict;
}

// The exit handler: every way a rank ends passes here, with the status it
// ends with.
static void end_of_process(int status, void *)
{
    switch (stage) {
    case STAGE_STARTING: {
        enum start_state verdict = settle_start(status == 0 ? START_FINISHED : START_FAILED);
        stage = STAGE_ENDED;
        fflush(stdout);
        MPI_Finalize();
        if (status == 0 && verdict == START_FAILED)
            _exit(1);  // the others failed; this rank's success is not the run's
        break;
    }
    case STAGE_RUNNING:
        // The others are waiting at a sample for this rank.
        if (status != 0) {
            fflush(stderr);
            MPI_Abort(MPI_COMM_WORLD, status);
        }
        stage = STAGE_ENDED;
        MPI_Finalize();
        break;
    case STAGE_DONE:
        stage = STAGE_ENDED;
        MPI_Finalize();
        break;
    case STAGE_ENDED:
        break;
    }
}

// ---- the hooks ----

static void help(void)
{
    printf("\nIn an MPI job every rank must be given the same run: the plain run or statistics mode, with the\n"
           "same -s, -r, --all, --sweep, --threads and --format (--min-time may differ). Where they differ,\n"
           "every rank ends with status 1, and rank 0 names the first that differs and which ranks were given what.\n");
}

static void command_read(const struct command *cmd)
{
    if (cmd->action != COMMAND_RUN_PLAIN && cmd->action != COMMAND_RUN_STATS)
        return;
    shape.read = true;
    shape.stats = cmd->action == COMMAND_RUN_STATS;
    shape.n = cmd->n;
    shape.runs = cmd->runs;
    shape.all_kernels = cmd->stats.all_kernels;
    shape.sweep = cmd->stats.sweep;
    shape.threads = cmd->stats.threads;
    shape.format = cmd->stats.format;
}

static void record_cpus(cpu_set_t *set, bool allowed)
{
#pragma omp parallel
    {
        cpu_set_t mine;
        CPU_ZERO(&mine);
        if (allowed) {
            if (sched_getaffinity(0, sizeof mine, &mine) != 0)
                CPU_ZERO(&mine);
        } else {
            int cpu = sched_getcpu();
            if (cpu >= 0 && cpu < CPU_SETSIZE)
                CPU_SET(cpu, &mine);
        }
#pragma omp critical
        CPU_OR(set, set, &mine);
    }
}

static bool ready(const struct stats_run *run, int kernels)
{
    self.threads = omp_get_max_threads();
    self.n = run->n;
    self.clock_ghz = run->clock_ghz;
    self.huge_page_share = run->huge_page_share;
    int saved_errno = errno;
    CPU_ZERO(&self.allowed);
    CPU_ZERO(&self.ran_on);
    record_cpus(&self.allowed, true);

    kernel_count = kernels;
    sample_count = run->samples;
    // MPI counts in int: a rank's samples of all kernels must fit one count.
    size_t slots = (size_t)kernels * (size_t)sample_count;
    if (slots <= (size_t)INT_MAX) {
        sample_times = (double *)calloc(slots, sizeof(double));
        sample_starts = (double *)calloc(slots, sizeof(double));
    }
    if (world_rank == 0)
        clock_offsets = (double *)calloc((size_t)kernels * (size_t)world_size, sizeof(double));
    bool held = sample_times != NULL && sample_starts != NULL && (world_rank != 0 || clock_offsets != NULL);
    if (!held)
        fprintf(stderr, "%s: Cannot hold %d samples of %d kernels \n", prog_name, sample_count, kernels);
    errno = saved_errno;
    // A rank that stops here ends with status 1, whichever way the others
    // ended: they wanted to measure, or failed.
    enum start_state verdict = settle_start(held ? START_READY : START_FAILED);
    if (verdict != START_READY) {
        stage = STAGE_ENDED;
        fflush(stdout);
        MPI_Finalize();
        return false;
    }
    stage = STAGE_RUNNING;
    return true;
}

// Each rank's clock against rank 0's, from the quickest of a few round
// trips: the rank's time is taken to fall halfway through it, which is off
// by at most half a round trip (microseconds within a node and on a fast
// network). Taken again for every kernel, so that clocks drifting apart over
// a long run do not pass for skew.
static void measure_clock_offsets(int kernel)
{
    const int rounds = 8;
    const int tag = 17;
    if (world_rank == 0) {
        for (int r = 1; r < world_size; r++) {
            double quickest = INFINITY, offset = 0.0;
            for (int i = 0; i < rounds; i++) {
                double t0 = monotonic_seconds(), theirs;
                MPI_Send(&t0, 1, MPI_DOUBLE, r, tag, MPI_COMM_WORLD);
                MPI_Recv(&theirs, 1, MPI_DOUBLE, r, tag, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
                double t1 = monotonic_seconds();
                if (t1 - t0 < quickest) {
                    quickest = t1 - t0;
                    offset = theirs - 0.5 * (t0 + t1);
                }
            }
            clock_offsets[(size_t)kernel * (size_t)world_size + (size_t)r] = offset;
        }
    } else {
        for (int i = 0; i < rounds; i++) {
            double ping, now;
            MPI_Recv(&ping, 1, MPI_DOUBLE, 0, tag, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
            now = monotonic_seconds();
            MPI_Send(&now, 1, MPI_DOUBLE, 0, tag, MPI_COMM_WORLD);
        }
    }
}

// The most calls any rank's calibration asked for: every rank's sample is
// then at least as long as its own calibration wanted.
static uint64_t agree_calls(int kernel, uint64_t calls)
{
    uint64_t most = calls;
    MPI_Allreduce(&calls, &most, 1, MPI_UINT64_T, MPI_MAX, MPI_COMM_WORLD);
    measure_clock_offsets(kernel);
    return most;
}

static void before_sample(int kernel, int sample)
{
    MPI_Barrier(MPI_COMM_WORLD);
    sample_starts[(size_t)kernel * (size_t)sample_count + (size_t)sample] = monotonic_seconds();
}

static void after_sample(int kernel, int sample, double seconds_per_call)
{
    sample_times[(size_t)kernel * (size_t)sample_count + (size_t)sample] = seconds_per_call;
    record_cpus(&self.ran_on, false);
}

static bool agree_retake(bool retake)
{
    int mine = retake, any = 0;
    MPI_Allreduce(&mine, &any, 1, MPI_INT, MPI_LOR, MPI_COMM_WORLD);
    return any != 0;
}

static void *hold_on_rank_0(size_t count, size_t size)
{
    void *p = calloc(count > 0 ? count : 1, size);
    if (p == NULL) {
        fprintf(stderr, "%s: rank 0 cannot hold the samples of every rank; every rank has ended \n", prog_name);
        MPI_Abort(MPI_COMM_WORLD, 1);
    }
    return p;
}

static void report(enum stats_format format, const struct stats_run *run, const struct kernel_result *results,
                   int count)
{
    self.threads = run->threads;
    self.loaded_clock_ghz = run->loaded_clock_ghz;
    self.loaded_clock_min_ghz = run->loaded_clock_min_ghz;
    self.loaded_clock_max_ghz = run->loaded_clock_max_ghz;
    for (int k = 0; k < count && k < KERNEL_COUNT; k++) {
        self.held_up_retaken[k] = results[k].held_up_retaken;
        self.held_up_kept[k] = results[k].held_up_kept;
    }
    const size_t slots = (size_t)kernel_count * (size_t)sample_count;
    struct cluster_rank *ranks = NULL;
    double *times = NULL, *starts = NULL;
    if (world_rank == 0) {
        ranks = (struct cluster_rank *)hold_on_rank_0((size_t)world_size, sizeof *ranks);
        times = (double *)hold_on_rank_0(slots * (size_t)world_size, sizeof(double));
        starts = (double *)hold_on_rank_0(slots * (size_t)world_size, sizeof(double));
    }
    MPI_Gather(&self, (int)sizeof self, MPI_BYTE, ranks, (int)sizeof self, MPI_BYTE, 0, MPI_COMM_WORLD);
    MPI_Gather(sample_times, (int)slots, MPI_DOUBLE, times, (int)slots, MPI_DOUBLE, 0, MPI_COMM_WORLD);
    MPI_Gather(sample_starts, (int)slots, MPI_DOUBLE, starts, (int)slots, MPI_DOUBLE, 0, MPI_COMM_WORLD);
    stage = STAGE_DONE;
    if (world_rank != 0)
        return;

    // Nodes by host name, in the order of their first rank.
    int nodes = 0;
    for (int r = 0; r < world_size; r++) {
        ranks[r].node = nodes;
        for (int o = 0; o < r; o++)
            if (strcmp(ranks[o].host, ranks[r].host) == 0) {
                ranks[r].node = ranks[o].node;
                break;
            }
        nodes += ranks[r].node == nodes;
    }
    double *skew = (double *)hold_on_rank_0(slots, sizeof(double));
    double *column = (double *)hold_on_rank_0((size_t)world_size, sizeof(double));
    for (int k = 0; k < kernel_count; k++)
        for (int s = 0; s < sample_count; s++) {
            size_t slot = (size_t)k * (size_t)sample_count + (size_t)s;
            for (int r = 0; r < world_size; r++)
                column[r] = starts[(size_t)r * slots + slot];
            skew[slot] = start_skew(column, clock_offsets + (size_t)k * (size_t)world_size, world_size);
        }
    struct cluster_run c;
    c.run = run;
    c.ranks = world_size;
    c.nodes = nodes;
    c.rank = ranks;
    c.times = times;
    c.skew = skew;
    print_cluster_report(format, &c, results, count);
}

// ---- the start, before main ----

__attribute__((constructor)) static void start_mpi(void)
{
    // Started by read_placement to see what the OpenMP runtime says of the
    // placement settings: a plain program, outside the job, whose MPI
    // environment it inherited (MPI_Init there fails, or waits for ranks
    // that never come).
    if (getenv(PLACEMENT_PROBE_VARIABLE) != NULL)
        return;
    if (MPI_Init(NULL, NULL) != MPI_SUCCESS) {
        fputs("MPI could not be started\n", stderr);
        exit(1);
    }
    MPI_Comm_rank(MPI_COMM_WORLD, &world_rank);
    MPI_Comm_size(MPI_COMM_WORLD, &world_size);
    MPI_Comm node;
    MPI_Comm_split_type(MPI_COMM_WORLD, MPI_COMM_TYPE_SHARED, world_rank, MPI_INFO_NULL, &node);
    MPI_Comm_rank(node, &self.local_rank);
    MPI_Comm_free(&node);
    char name[MPI_MAX_PROCESSOR_NAME];
    int length = 0;
    MPI_Get_processor_name(name, &length);
    snprintf(self.host, sizeof self.host, "%.*s", length, name);

    if (world_rank > 0 && freopen("/dev/null", "w", stdout) == NULL) {
        fputs("standard output could not be silenced on a rank other than 0\n", stderr);
        MPI_Abort(MPI_COMM_WORLD, 1);
    }
    real_stderr = stderr;
    kept_stderr = open_memstream(&kept_text, &kept_size);
    if (kept_stderr != NULL)
        stderr = kept_stderr;
    on_exit(end_of_process, NULL);
    // MPI's own start-up may leave errno set; the driver clears it in main.
    stats_hooks.command_read = command_read;
    stats_hooks.help = help;
    stats_hooks.ready = ready;
    stats_hooks.agree_calls = agree_calls;
    stats_hooks.before_sample = before_sample;
    stats_hooks.after_sample = after_sample;
    stats_hooks.agree_retake = agree_retake;
    stats_hooks.report = report;
}
