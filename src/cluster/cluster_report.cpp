// The report of a measurement on several ranks: every figure of a scope (a
// rank, a node, all ranks) comes from its slowest member's time sample by
// sample, summarised as statistics mode summarises one process's samples,
// and is printed through statistics mode's own rows.
#include "cluster_report.h"

#include <math.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "cluster_summary.h"
#include "errors.h"

// Gathers every figure of the run into one in-memory report and then prints it in one of three
// formats. Ranks, nodes and the whole run become scopes in a single array, and a flat table holds
// one result per kernel and scope, which the outlier list and the printers index in the same way.
// The steps depend on one another: the scopes and their run facts come first, the figures are
// worked out from them, the warnings read what both steps left, and a printer then takes the
// finished report without changing it.
enum scope_kind { SCOPE_RANK, SCOPE_NODE, SCOPE_ALL };
// Indexed by enum scope_kind, so the names must stay in the enum's order.
static const char *const scope_names[] = {"rank", "node", "all"};

struct scope {
    enum scope_kind kind;
    int index;         // the rank or the node
    const char *host;  // NULL for all ranks
    // Rank indices in ascending order. The array has room for every rank, whatever the scope, and
    // count says how many entries are in use.
    int *members;
    int count;
    char name[96];         // "rank 3", "node vm", "all"
    struct stats_run run;  // the scope's facts, over its members
};

// One kernel's figures in one scope.
struct scoped_result {
    struct kernel_result result;
    double *samples;  // the slowest member's time per call, in sample order
    // Kept beside the result because the outlier marking compares it across scopes and the JSON
    // outlier list prints it again.
    double gbytes_median;
    // Set for ranks and nodes only. The scope of all ranks has nothing to be compared with and
    // keeps the false it was allocated with.
    bool outlier;
};

// Rank r is scope r, node n is scope ranks + n, and all is scope scopes - 1. A result is found at
// k * scopes + i: with 4 ranks on 2 nodes there are 7 scopes, so node 1 is scope 5 and its result
// for kernel 2 is element 2 * 7 + 5 = 19.
struct report {
    const struct cluster_run *c;
    int scopes, kernels, samples;
    struct scope *scope;                          // the ranks, then the nodes, then all
    struct scoped_result *result;                 // [kernel][scope]
    double *skew_median, *skew_max, *skew_share;  // per kernel
    char warnings[8][640];
    int warning_count;
};

// Returns zeroed memory, and callers count on the zeros: a scope's member count starts at 0 and
// its outlier marks start false without being set.
static void *allocate(size_t count, size_t size)
{
    // At least one element is asked for, because calloc may return NULL for a size of zero and
    // that would be taken for a lack of memory.
    void *p = calloc(count > 0 ? count : 1, size);
    if (p == NULL)
        bail_out("Cannot hold the report of every rank");
    return p;
}

// A group's facts: its elements and threads summed; its clocks the mean of
// its members' (none when one was not measured), the loaded clock's range
// theirs all together; its huge-page share the smallest of its members' (not
// known when one is not).
static void scope_facts(struct scope *g, const struct cluster_run *c)
{
    // The whole run is copied first, so whatever is not replaced below stays as the run passed in
    // has it.
    g->run = *c->run;
    g->run.n = 0;
    g->run.threads = 0;
    double clock = 0.0, loaded = 0.0, pages = 1.0;
    // The starting values lose to any measured clock, so the first member sets both ends of the
    // range.
    double loaded_min = INFINITY, loaded_max = 0.0;
    bool clock_known = true, loaded_known = true, pages_known = true;
    for (int m = 0; m < g->count; m++) {
        const struct cluster_rank *r = &c->rank[g->members[m]];
        g->run.n += r->n;
        g->run.threads += r->threads;
        clock += r->clock_ghz;
        // A clock of zero marks one that was not measured. A single such member discards the sum:
        // 3.0 and 0.0 GHz give 0.0, not a misleading mean of 1.5.
        clock_known = clock_known && r->clock_ghz > 0.0;
        loaded += r->loaded_clock_ghz;
        loaded_known = loaded_known && r->loaded_clock_ghz > 0.0;
        loaded_min = r->loaded_clock_min_ghz < loaded_min ? r->loaded_clock_min_ghz : loaded_min;
        loaded_max = r->loaded_clock_max_ghz > loaded_max ? r->loaded_clock_max_ghz : loaded_max;
        pages = r->huge_page_share < pages ? r->huge_page_share : pages;
        pages_known = pages_known && r->huge_page_share >= 0.0;
    }
    g->run.clock_ghz = clock_known ? clock / g->count : 0.0;
    g->run.loaded_clock_ghz = loaded_known ? loaded / g->count : 0.0;
    g->run.loaded_clock_min_ghz = loaded_known ? loaded_min : 0.0;
    g->run.loaded_clock_max_ghz = loaded_known ? loaded_max : 0.0;
    // Unknown is -1 here and not 0, since a share of 0 is a real result. The printers test for >=
    // 0.0 accordingly.
    g->run.huge_page_share = pages_known ? pages : -1.0;
}

static void build_scopes(struct report *rp)
{
    const struct cluster_run *c = rp->c;
    // One scope per rank, one per node and one for all. With a single rank the three still appear,
    // each with the same one member.
    rp->scopes = c->ranks + c->nodes + 1;
    rp->scope = (struct scope *)allocate((size_t)rp->scopes, sizeof *rp->scope);
    for (int i = 0; i < rp->scopes; i++) {
        struct scope *g = &rp->scope[i];
        g->members = (int *)allocate((size_t)c->ranks, sizeof(int));
        if (i < c->ranks) {
            g->kind = SCOPE_RANK;
            g->index = i;
            g->host = c->rank[i].host;
            g->members[g->count++] = i;
            snprintf(g->name, sizeof g->name, "rank %d", i);
        } else if (i < c->ranks + c->nodes) {
            g->kind = SCOPE_NODE;
            g->index = i - c->ranks;
            // Ranks of a node need not be numbered one after another, so all of them are searched.
            // This fills members in ascending order.
            for (int r = 0; r < c->ranks; r++)
                if (c->rank[r].node == g->index)
                    g->members[g->count++] = r;
            // The host is taken from the node's first member, so every node index below c->nodes
            // must have at least one rank. scope_facts also divides by the member count.
            g->host = c->rank[g->members[0]].host;
            snprintf(g->name, sizeof g->name, "node %s", g->host);
        } else {
            g->kind = SCOPE_ALL;
            g->index = 0;
            g->host = NULL;
            for (int r = 0; r < c->ranks; r++)
                g->members[g->count++] = r;
            snprintf(g->name, sizeof g->name, "all");
        }
        // Has to come after the members are filled in, as the facts are summed over them.
        scope_facts(g, c);
    }
}

static void measure_scopes(struct report *rp, const struct kernel_result *results)
{
    const struct cluster_run *c = rp->c;
    // The distance between two ranks' blocks of times. With 3 kernels of 10 samples it is 30, and
    // kernel 2 begins 20 values into a block.
    const size_t stride = (size_t)rp->kernels * (size_t)rp->samples;
    double *sorted = (double *)allocate((size_t)rp->samples, sizeof(double));
    double *medians = (double *)allocate((size_t)rp->scopes, sizeof(double));
    bool *marks = (bool *)allocate((size_t)rp->scopes, sizeof(bool));
    rp->result = (struct scoped_result *)allocate((size_t)rp->kernels * (size_t)rp->scopes, sizeof *rp->result);
    for (int k = 0; k < rp->kernels; k++) {
        for (int i = 0; i < rp->scopes; i++) {
            const struct scope *g = &rp->scope[i];
            struct scoped_result *x = &rp->result[k * rp->scopes + i];
            x->samples = (double *)allocate((size_t)rp->samples, sizeof(double));
            slowest_per_sample(c->times + (size_t)k * (size_t)rp->samples, stride, rp->samples, g->members, g->count,
                               x->samples);
            // The summary works on a scratch copy, so x->samples keeps the order in which the
            // samples were taken. The JSON output prints them in that order.
            memcpy(sorted, x->samples, (size_t)rp->samples * sizeof(double));
            // Brings along the label and the calls per sample, which do not differ between scopes.
            // The retake counts and the times are then replaced by the scope's own.
            x->result = results[k];
            // Every rank takes a sample again when one of them was held up,
            // so they all count the same retakes; the held-up samples kept
            // are each rank's own.
            x->result.held_up_kept = 0;
            for (int m = 0; m < g->count; m++)
                x->result.held_up_kept += c->rank[g->members[m]].held_up_kept[k];
            x->result.held_up_retaken = c->rank[g->members[0]].held_up_retaken[k];
            x->result.seconds = summarize_samples(sorted, rp->samples);
            // The rates are worked out from x->result, so the scope's summary must already be in
            // it. g->run supplies the scope's own facts, such as its summed element count, so a
            // node's rate covers the work of all its ranks.
            x->gbytes_median = kernel_rates_of(&x->result, &g->run).gbytes_median;
            medians[i] = x->gbytes_median;
        }
        // Ranks are set against ranks, nodes against nodes.
        double middle;
        // The medians lie in scope order, ranks first, so the two calls take adjacent stretches of
        // the same array and write their marks to the matching places. The middle value is
        // required by the call but not used here.
        mark_outliers(medians, c->ranks, &middle, marks);
        mark_outliers(medians + c->ranks, c->nodes, &middle, marks + c->ranks);
        for (int i = 0; i < c->ranks + c->nodes; i++)
            rp->result[k * rp->scopes + i].outlier = marks[i];

        // The skew belongs to a kernel's sample as a whole and not to a scope, so it is summarised
        // once per kernel, again on a copy.
        memcpy(sorted, c->skew + (size_t)k * (size_t)rp->samples, (size_t)rp->samples * sizeof(double));
        struct sample_summary skew = summarize_samples(sorted, rp->samples);
        rp->skew_median[k] = skew.median;
        rp->skew_max[k] = skew.max;
        // The last scope is all ranks, whose samples are each the slowest rank's time.
        const struct kernel_result *all = &rp->result[k * rp->scopes + rp->scopes - 1].result;
        // The times are per call, so the shortest one is multiplied by the calls to get a whole
        // sample. A worst skew of 2e-6 s against 1e-5 s per call and 20 calls is 2e-6 / 2e-4 =
        // 0.01, or 1 %.
        rp->skew_share[k] = skew.max / (all->seconds.min * (double)all->calls_per_sample);
    }
    free(sorted);
    free(medians);
    free(marks);
}

// Adds formatted text at buf + used and returns the new length, to be passed to the next call. The
// separate declaration carries the attribute, which GCC does not accept in this place on a
// definition; it lets the compiler check the arguments against the format.
static int append(char *buf, size_t size, int used, const char *fmt, ...) __attribute__((format(printf, 4, 5)));
static int append(char *buf, size_t size, int used, const char *fmt, ...)
{
    // vsnprintf returns the length the text would have had, so used can pass size, and from then
    // on nothing more is written. With size 256 and used 250, a piece of 10 characters leaves 5
    // and the terminator and returns 260; the next call returns 260 at once.
    if (used < 0 || (size_t)used >= size)
        return used;
    va_list ap;
    va_start(ap, fmt);
    int w = vsnprintf(buf + used, size - (size_t)used, fmt, ap);
    va_end(ap);
    return w < 0 ? used : used + w;
}

// Ranks of one node whose threads may run on the same CPUs compete for
// them, and so do the threads of a rank allowed fewer CPUs than it has
// threads (Open MPI binds each of two ranks to one core, whatever
// --threads says).
static void warn_of_shared_cpus(struct report *rp)
{
    const struct cluster_run *c = rp->c;
    for (int node = 0; node < c->nodes; node++) {
        // The node scopes follow the rank scopes, hence the offset.
        const struct scope *g = &rp->scope[c->ranks + node];
        char overlapping[256], crowded[384];
        int o_used = 0, c_used = 0, o_count = 0, c_count = 0;
        overlapping[0] = crowded[0] = '\0';
        for (int m = 0; m < g->count; m++) {
            const struct cluster_rank *r = &c->rank[g->members[m]];
            bool overlaps = false;
            for (int o = 0; o < g->count; o++) {
                cpu_set_t both;
                CPU_AND(&both, &r->allowed, &c->rank[g->members[o]].allowed);
                // A rank's CPUs always overlap with themselves, so it is left out of its own
                // comparison. Every ordered pair is visited, so both ranks of a pair are named: if
                // ranks 0 and 1 may both use CPU 4, the list reads "0, 1".
                overlaps = overlaps || (o != m && CPU_COUNT(&both) > 0);
            }
            if (overlaps)
                o_used = append(overlapping, sizeof overlapping, o_used, "%s%d", o_count++ ? ", " : "", g->members[m]);
            int cpus = CPU_COUNT(&r->allowed);
            // Judged for each rank alone, so a rank can be listed here without overlapping with
            // another, or appear in both lists.
            if (r->threads > cpus)
                c_used = append(crowded, sizeof crowded, c_used, "%srank %d runs %d threads on %d CPU%s",
                                c_count++ ? ", " : "", g->members[m], r->threads, cpus, cpus == 1 ? "" : "s");
        }
        if (o_count == 0 && c_count == 0)
            continue;
        // The text goes into the first uncounted row and counts as a warning only once
        // warning_count is raised.
        char *w = rp->warnings[rp->warning_count];
        size_t size = sizeof rp->warnings[0];
        int n = append(w, size, 0, "CPUs shared on %s (oversubscription): ", g->host);
        if (o_count > 0)
            n = append(w, size, n, "ranks %s may run on the same CPUs; ", overlapping);
        if (c_count > 0)
            n = append(w, size, n, "%s; ", crowded);
        append(w, size, n, "the figures include the sharing");
        // The count stops at 7 of the 8 rows, so warnings[warning_count] is always a row that can
        // be written. Once the count is at 7, a further warning goes into the last row, is
        // overwritten by the next one and is not printed.
        if (rp->warning_count + 1 < (int)(sizeof rp->warnings / sizeof rp->warnings[0]))
            rp->warning_count++;
    }
}

static void warn_of_skew(struct report *rp)
{
    char *w = rp->warnings[rp->warning_count];
    size_t size = sizeof rp->warnings[0];
    int n = 0, late = 0;
    for (int k = 0; k < rp->kernels; k++) {
        // Written as a negated "greater than" so that a NaN share, as from 0 / 0, is skipped too;
        // a plain "<=" would let it through to the warning.
        if (!(rp->skew_share[k] > skew_warning_share))
            continue;
        // The introduction is written at the first late kernel only. late is already 1 when that
        // kernel is named below, so the comma starts with the second.
        if (late++ == 0)
            n = append(w, size, n,
                       "the ranks started their samples far apart (start skew above %.0f %% of the "
                       "shortest sample): ",
                       100.0 * skew_warning_share);
        // The label is read from the kernel's first scope; every scope of a kernel carries the
        // same one.
        n = append(w, size, n, "%s%s %.1f %%", late > 1 ? ", " : "", rp->result[k * rp->scopes].result.label,
                   100.0 * rp->skew_share[k]);
    }
    if (late > 0 && rp->warning_count + 1 < (int)(sizeof rp->warnings / sizeof rp->warnings[0]))
        rp->warning_count++;
}

// "rank 3 (vm) in 8 simple; node b in 1/16 simple, 8 simple", or "none".
static void format_outliers(const struct report *rp, char *buf, size_t size)
{
    int used = 0, named = 0;
    buf[0] = '\0';
    // Scopes are the outer loop here, so that a scope is named once and followed by all the
    // kernels in which it is an outlier.
    for (int i = 0; i < rp->scopes; i++) {
        int kernels = 0;
        for (int k = 0; k < rp->kernels; k++) {
            const struct scoped_result *x = &rp->result[k * rp->scopes + i];
            if (!x->outlier)
                continue;
            // The first outlying kernel opens the scope's entry, and later ones only add a comma
            // and their label.
            if (kernels++ == 0) {
                used = append(buf, size, used, "%s%s", named++ ? "; " : "", rp->scope[i].name);
                // A node's name already contains its host, so only a rank has it added.
                if (rp->scope[i].kind == SCOPE_RANK)
                    used = append(buf, size, used, " (%s)", rp->scope[i].host);
                used = append(buf, size, used, " in ");
            } else {
                used = append(buf, size, used, ", ");
            }
            used = append(buf, size, used, "%s", x->result.label);
        }
    }
    if (named == 0)
        snprintf(buf, size, "none");
}

// ---- table ----

static void print_table(const struct report *rp)
{
    const struct cluster_run *c = rp->c;
    print_table_head(c->run);
    printf("ranks: %d on %d node%s, -s and --threads per rank; every sample starts after a barrier\n", c->ranks,
           c->nodes, c->nodes == 1 ? "" : "s");
    printf("%5s %-24s %5s %7s %-20s %-20s %9s %10s %12s\n", "rank", "host", "local", "threads", "CPUs ran on",
           "CPUs allowed", "clock GHz", "loaded GHz", "huge pages %");
    for (int r = 0; r < c->ranks; r++) {
        const struct cluster_rank *x = &c->rank[r];
        char ran_on[128], allowed[128], clock[16], loaded[16], pages[16];
        format_cpu_list(&x->ran_on, ran_on, sizeof ran_on);
        format_cpu_list(&x->allowed, allowed, sizeof allowed);
        // For an unmeasured clock the format is a bare "-" and the value goes unused, which
        // printf-style functions allow.
        snprintf(clock, sizeof clock, x->clock_ghz > 0.0 ? "%.2f" : "-", x->clock_ghz);
        snprintf(loaded, sizeof loaded, x->loaded_clock_ghz > 0.0 ? "%.2f" : "-", x->loaded_clock_ghz);
        // Rounded down to a tenth, so that 100.0 appears only for a full share: 0.9999 becomes
        // floor(999.9) / 10 = 99.9, where plain rounding would show 100.0.
        snprintf(pages, sizeof pages, x->huge_page_share >= 0.0 ? "%.1f" : "-",
                 floor(1000.0 * x->huge_page_share) / 10.0);
        printf("%5d %-24s %5d %7d %-20s %-20s %9s %10s %12s\n", r, x->host, x->local_rank, x->threads, ran_on, allowed,
               clock, loaded, pages);
    }
    putchar('\n');
    // Shared by the heading and the rows, which would fall out of line if their widths differed.
    const int lead = 24;
    print_table_columns("scope", lead);
    // Kernels are the outer loop, so the ranks, nodes and total of one kernel stand together for
    // comparison.
    for (int k = 0; k < rp->kernels; k++)
        for (int i = 0; i < rp->scopes; i++) {
            const struct scoped_result *x = &rp->result[k * rp->scopes + i];
            char name[128];
            snprintf(name, sizeof name, "%s%s", rp->scope[i].name, x->outlier ? " *" : "");
            print_table_row(name, lead, &x->result, &rp->scope[i].run);
        }
    putchar('\n');
    for (int k = 0; k < rp->kernels; k++)
        printf("start skew, %s: median %.2e s, max %.2e s, %.2f %% of its shortest sample\n",
               rp->result[k * rp->scopes].result.label, rp->skew_median[k], rp->skew_max[k], 100.0 * rp->skew_share[k]);
    for (int i = 0; i < rp->warning_count; i++)
        printf("warning: %s\n", rp->warnings[i]);
    char outliers[2048];
    format_outliers(rp, outliers, sizeof outliers);
    printf("outliers (*, median GB/s below %.1f of the median of medians): %s\n", outlier_share, outliers);
}

// ---- JSON and CSV: one list of fields per row ----

// The fields that lead each row, the scope's, and the two skew fields after
// its results: X(constructor, name, value) with g (the scope), r (its rank,
// NULL for a node or all), x (the scoped result), cpus (r's CPU list), rp
// and k (the kernel) in scope. The counts follow from the lists.
#define ROOFLINE_SCOPE_FIELDS(X)                                     \
    X(text, "scope", scope_names[g->kind])                           \
    X(number, "rank", r != NULL ? (double)g->index : NAN)            \
    X(text, "host", g->host)                                         \
    X(number, "local_rank", r != NULL ? (double)r->local_rank : NAN) \
    X(integer, "ranks", g->count)                                    \
    X(text, "cpus_ran_on", r != NULL ? cpus : NULL)                  \
    X(boolean, "outlier", x->outlier)
// These depend on the kernel alone, so every scope's row of a kernel repeats the same two values.
#define ROOFLINE_SKEW_FIELDS(X)                          \
    X(number, "start_skew_median_s", rp->skew_median[k]) \
    X(number, "start_skew_max_s", rp->skew_max[k])
// The scope's own facts that close each JSON row (CSV's rows carry the
// scope's run facts whole), with run (the scope's stats_run) in scope.
#define ROOFLINE_SCOPE_RUN_FIELDS(X)                                                         \
    X(integer, "n", (long long)run->n)                                                       \
    X(integer, "threads", run->threads)                                                      \
    X(number, "clock_ghz", run->clock_ghz > 0.0 ? run->clock_ghz : NAN)                      \
    X(number, "clock_ghz_loaded", run->loaded_clock_ghz > 0.0 ? run->loaded_clock_ghz : NAN) \
    X(number, "huge_page_share", run->huge_page_share >= 0.0 ? run->huge_page_share : NAN)

// Each list is expanded here to be counted and again with FIELD_PUT to be filled in, so adding an
// entry to a list also enlarges the arrays that hold it.
enum {
    SCOPE_FIELDS = 0 ROOFLINE_SCOPE_FIELDS(FIELD_COUNT),
    SKEW_FIELDS = 0 ROOFLINE_SKEW_FIELDS(FIELD_COUNT),
    SCOPE_RUN_FIELDS = 0 ROOFLINE_SCOPE_RUN_FIELDS(FIELD_COUNT),
    ROW_FIELDS = SCOPE_FIELDS + RESULT_FIELDS + SKEW_FIELDS,  // a row's fields up to the skew's
};

// The caller lends the buffer for the CPU list. It is written for a rank only; for a node or for
// all ranks it stays unset and the list puts NULL in its place.
static void scope_fields(const struct report *rp, int i, const struct scoped_result *x, char *cpus, size_t cpus_size,
                         struct field f[SCOPE_FIELDS])
{
    const struct scope *g = &rp->scope[i];
    // The field list refers to g, r, x and cpus by name, so these locals and parameters cannot be
    // renamed without changing the macro.
    const struct cluster_rank *r = g->kind == SCOPE_RANK ? &rp->c->rank[g->index] : NULL;
    if (r != NULL)
        format_cpu_list(&r->ran_on, cpus, cpus_size);
    // The position at which FIELD_PUT stores the next field, starting from the front of f.
    int n = 0;
    ROOFLINE_SCOPE_FIELDS(FIELD_PUT)
}

static void skew_fields(const struct report *rp, int k, struct field f[SKEW_FIELDS])
{
    int n = 0;
    ROOFLINE_SKEW_FIELDS(FIELD_PUT)
}

static void print_json(const struct report *rp)
{
    const struct cluster_run *c = rp->c;
    print_json_head(c->run);
    // Starts with a comma because the head leaves the outermost object open. The last printf of
    // this function closes it.
    printf(",\n \"cluster\": {\"ranks\": %d, \"nodes\": %d, \"outlier_share\": %g, \"skew_warning_share\": %g},\n",
           c->ranks, c->nodes, outlier_share, skew_warning_share);
    printf(" \"ranks\": [");
    for (int r = 0; r < c->ranks; r++) {
        const struct cluster_rank *x = &c->rank[r];
        char ran_on[512], allowed[512];
        format_cpu_list(&x->ran_on, ran_on, sizeof ran_on);
        format_cpu_list(&x->allowed, allowed, sizeof allowed);
        // NAN stands for a figure that was not measured, in place of the 0 or -1 used internally.
        struct field f[] = {
            integer("rank", r),
            text("host", x->host),
            integer("local_rank", x->local_rank),
            text("node", rp->scope[c->ranks + x->node].host),
            integer("threads", x->threads),
            integer("n", (long long)x->n),
            text("cpus_ran_on", ran_on),
            text("cpus_allowed", allowed),
            number("clock_ghz", x->clock_ghz > 0.0 ? x->clock_ghz : NAN),
            number("clock_ghz_loaded", x->loaded_clock_ghz > 0.0 ? x->loaded_clock_ghz : NAN),
            number("huge_page_share", x->huge_page_share >= 0.0 ? x->huge_page_share : NAN),
        };
        printf(r ? ",\n  " : "\n  ");
        json_fields(f, (int)(sizeof f / sizeof f[0]));
    }
    printf("],\n \"warnings\": [");
    for (int i = 0; i < rp->warning_count; i++) {
        printf(i ? ", " : "");
        json_string(rp->warnings[i]);
    }
    printf("],\n \"outliers\": [");
    // Outliers are sparse, so the loop indices cannot tell which entry is the first; this count
    // decides on the comma.
    int named = 0;
    for (int k = 0; k < rp->kernels; k++)
        for (int i = 0; i < rp->scopes; i++) {
            const struct scoped_result *x = &rp->result[k * rp->scopes + i];
            if (!x->outlier)
                continue;
            struct field f[] = {
                text("scope", scope_names[rp->scope[i].kind]),
                number("rank", rp->scope[i].kind == SCOPE_RANK ? (double)rp->scope[i].index : NAN),
                text("host", rp->scope[i].host),
                text("label", x->result.label),
                number("gbytes_per_s_median", x->gbytes_median),
            };
            printf(named++ ? ", " : "");
            json_fields(f, (int)(sizeof f / sizeof f[0]));
        }
    printf("],\n \"results\": [");
    for (int k = 0; k < rp->kernels; k++)
        for (int i = 0; i < rp->scopes; i++) {
            const struct scoped_result *x = &rp->result[k * rp->scopes + i];
            const struct stats_run *run = &rp->scope[i].run;
            char cpus[512];
            // Filled in four stretches: the scope's fields, the result's, the skew's and then the
            // scope's run facts. The offsets below must follow the same order as the sum in
            // ROW_FIELDS.
            struct field f[ROW_FIELDS + SCOPE_RUN_FIELDS];
            scope_fields(rp, i, x, cpus, sizeof cpus, f);
            result_fields(&x->result, run, f + SCOPE_FIELDS);
            skew_fields(rp, k, f + SCOPE_FIELDS + RESULT_FIELDS);
            // Starting behind the fields already filled makes the list below add its entries
            // there, and leaves n as the total for json_members.
            int n = ROW_FIELDS;
            ROOFLINE_SCOPE_RUN_FIELDS(FIELD_PUT)
            printf(k || i ? ",\n  {" : "\n  {");
            json_members(f, n);
            // The row's samples in the order they were taken, to be set
            // against the other scopes' sample by sample.
            printf(", \"sample_seconds\": [");
            // These are the scope's slowest-member times, so sample s of a node is the largest of
            // sample s among its ranks.
            for (int s = 0; s < rp->samples; s++) {
                printf(s ? ", " : "");
                json_number(x->samples[s]);
            }
            printf("]}");
        }
    printf("]}\n");
}

static void print_csv(const struct report *rp)
{
    // The pass with k = -1 prints the header, using the first kernel's first row to supply the
    // field names, so header and data cannot differ in their columns. Even with no kernels, the
    // element read is valid storage because allocate reserves at least one.
    for (int k = -1; k < rp->kernels; k++)
        for (int i = 0; i < rp->scopes; i++) {
            int kernel = k < 0 ? 0 : k;
            const struct scoped_result *x = &rp->result[kernel * rp->scopes + i];
            const struct stats_run *run = &rp->scope[i].run;
            char cpus[512], features[32], caches[512];
            // Two arrays, because the row's own fields and the run facts are written by separate
            // csv_row calls, with the joining comma put between them by hand.
            struct field f[ROW_FIELDS], facts[CSV_FACT_FIELDS];
            scope_fields(rp, i, x, cpus, sizeof cpus, f);
            result_fields(&x->result, run, f + SCOPE_FIELDS);
            skew_fields(rp, kernel, f + SCOPE_FIELDS + RESULT_FIELDS);
            fact_fields(run, features, sizeof features, caches, sizeof caches, facts);
            csv_row(f, ROW_FIELDS, k < 0);
            putchar(',');
            csv_row(facts, CSV_FACT_FIELDS, k < 0);
            putchar('\n');
            if (k < 0)
                break;  // one header row
        }
}

void print_cluster_report(enum stats_format format, const struct cluster_run *c, const struct kernel_result *results,
                          int count)
{
    struct report rp;
    // Clears the warning count and the scope count before any step reads them.
    memset(&rp, 0, sizeof rp);
    rp.c = c;
    rp.kernels = count;
    // Every rank is taken to have this same number of samples; it sizes the sample arrays and the
    // step through c->times and c->skew.
    rp.samples = c->run->samples;
    rp.skew_median = (double *)allocate((size_t)count, sizeof(double));
    rp.skew_max = (double *)allocate((size_t)count, sizeof(double));
    rp.skew_share = (double *)allocate((size_t)count, sizeof(double));
    // Order matters from here on: measuring needs the scopes' members and facts, and the skew
    // warning needs the shares that measuring works out.
    build_scopes(&rp);
    measure_scopes(&rp, results);
    warn_of_shared_cpus(&rp);
    warn_of_skew(&rp);
    switch (format) {
    case STATS_FORMAT_TABLE:
        print_table(&rp);
        break;
    case STATS_FORMAT_CSV:
        print_csv(&rp);
        break;
    case STATS_FORMAT_JSON:
        print_json(&rp);
        break;
    }
}
