// The long options of statistics mode, their checks and their help lines.
#include "stats_options.h"

#include <ctype.h>
#include <errno.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "aikern.h"
#include "errors.h"

enum stats_option_id {
    OPT_STATS = STATS_OPTION_FIRST_ID,
    OPT_FORMAT,
    OPT_THREADS,
    OPT_MIN_TIME,
    OPT_ALL,
    OPT_SWEEP,
    OPT_SWEEP_MAX,
    OPT_HELP,
    OPT_VERSION,
    OPT_S_PREFIX,
};

const struct option stats_long_options[] = {
    {"stats", no_argument, NULL, OPT_STATS},
    {"format", required_argument, NULL, OPT_FORMAT},
    {"threads", required_argument, NULL, OPT_THREADS},
    {"min-time", required_argument, NULL, OPT_MIN_TIME},
    {"all", no_argument, NULL, OPT_ALL},
    {"sweep", no_argument, NULL, OPT_SWEEP},
    {"sweep-max", required_argument, NULL, OPT_SWEEP_MAX},
    {"help", no_argument, NULL, OPT_HELP},
    {"version", no_argument, NULL, OPT_VERSION},
    // "--s" abbreviates both --stats and --sweep, and "--sw" to "--swee" both
    // --sweep and --sweep-max, and the C library would call them ambiguous in
    // words of its own. As whole names of their own they are found instead
    // and reported as unknown, as every other prefix is.
    {"s", optional_argument, NULL, OPT_S_PREFIX},
    {"sw", optional_argument, NULL, OPT_S_PREFIX},
    {"swe", optional_argument, NULL, OPT_S_PREFIX},
    {"swee", optional_argument, NULL, OPT_S_PREFIX},
    {NULL, 0, NULL, 0},
};

// The bounds of --min-time, with the texts that show them.
static const double min_time_lowest = 0.000001;
static const double min_time_highest = 10.0;
#define MIN_TIME_RANGE_TEXT "0.000001 and 10"

const char *stats_option_abbreviation(char **argv, int longindex)
{
    // The option's own word is the last argument read, or the one before it
    // when its value was given as a separate argument.
    const char *word = argv[optind - 1];
    if (optarg == word && optind >= 2)
        word = argv[optind - 2];
    const char *name = stats_long_options[longindex].name;
    size_t length = strlen(name);
    if (stats_long_options[longindex].val != OPT_S_PREFIX && strncmp(word, "--", 2) == 0
        && strncmp(word + 2, name, length) == 0 && (word[2 + length] == '\0' || word[2 + length] == '='))
        return NULL;
    return word;
}

struct stats_options stats_default_options(void)
{
    struct stats_options opts;
    opts.enabled = false;
    opts.format = STATS_FORMAT_TABLE;
    opts.threads = 1;
    opts.min_time = 0.01;
    opts.all_kernels = false;
    opts.sweep = false;
    opts.sweep_most_flops = 0;
    return opts;
}

// The fewest and the most FLOPs per element among the sweep's kernels.
static void sweep_flops_range(int *fewest, int *most)
{
    *fewest = 0;
    *most = 0;
    for (int id = 0; id < KERNEL_COUNT; id++)
        if (kernel_costs[id].set == KERNEL_SET_SWEEP) {
            int flops = kernel_costs[id].flops;
            *fewest = *fewest == 0 || flops < *fewest ? flops : *fewest;
            *most = flops > *most ? flops : *most;
        }
}

// Whether one of the sweep's kernels does this many FLOPs per element.
static bool is_sweep_flops(int flops)
{
    for (int id = 0; id < KERNEL_COUNT; id++)
        if (kernel_costs[id].set == KERNEL_SET_SWEEP && kernel_costs[id].flops == flops)
            return true;
    return false;
}

void print_long_option_help(void)
{
    int fewest, most;
    sweep_flops_range(&fewest, &most);
    printf(
        "  --stats              statistics mode: calibrated samples, min/median/mean/max, GFLOP/s, GB/s\n"
        "  --format=FORMAT      table (default), csv or json; implies --stats\n"
        "  --threads=N          threads for the warm-up and every kernel call, 1 to %d (default 1); implies --stats\n"
        "  --min-time=SECONDS   shortest timed sample, in decimal seconds between " MIN_TIME_RANGE_TEXT
        " (default 0.01); implies --stats\n"
        "  --all                also time kernel_1_16_simple_dangerous and kernel_8_1_simple_dangerous; implies "
        "--stats\n"
        "  --sweep              also time the sweep, kernel_1_8_sweep to kernel_16_1_sweep (%d to %d FLOPs per "
        "element, 1/8 to 16 FLOPs per byte); implies --stats\n"
        "  --sweep-max=FLOPS    the sweep only up to FLOPS per element, a power of two from %d to %d (default %d); "
        "implies --sweep\n"
        "  --help               print this text and exit\n"
        "  --version            print the version and the kernel build profile and exit\n",
        STATS_MAX_THREADS, fewest, most, fewest, most, most);
}

// A whole decimal number in [lowest, highest], digits only; nothing else is
// accepted.
static bool parse_int_in(const char *text, long lowest, long highest, int *out)
{
    char *end;
    if (!isdigit((unsigned char)text[0]))
        return false;
    errno = 0;
    long v = strtol(text, &end, 10);
    if (end == text || *end != '\0' || errno != 0 || v < lowest || v > highest)
        return false;
    *out = (int)v;
    return true;
}

// Whether text is a decimal number and nothing else: digits with at most one
// point among or around them, then an optional exponent (e or E, an optional
// sign, digits). strtod alone would also take hexadecimal ("0x1p-10"),
// infinities and NaNs.
static bool is_decimal_text(const char *text)
{
    const char *p = text;
    bool digits = false;
    while (isdigit((unsigned char)*p)) {
        p++;
        digits = true;
    }
    if (*p == '.')
        p++;
    while (isdigit((unsigned char)*p)) {
        p++;
        digits = true;
    }
    if (!digits)
        return false;
    if (*p == 'e' || *p == 'E') {
        p++;
        if (*p == '+' || *p == '-')
            p++;
        if (!isdigit((unsigned char)*p))
            return false;
        while (isdigit((unsigned char)*p))
            p++;
    }
    return *p == '\0';
}

// A finite decimal number in [lowest, highest]; nothing else is accepted.
static bool parse_double_in(const char *text, double lowest, double highest, double *out)
{
    if (!is_decimal_text(text))
        return false;
    char *end;
    errno = 0;
    double v = strtod(text, &end);
    if (end == text || *end != '\0' || errno != 0 || !isfinite(v) || v < lowest || v > highest)
        return false;
    *out = v;
    return true;
}

enum stats_option_result stats_apply_option(int id, const char *value, struct stats_options *opts)
{
    switch (id) {
    case OPT_HELP:
        return STATS_OPTION_HELP;
    case OPT_VERSION:
        return STATS_OPTION_VERSION;
    case OPT_FORMAT:
        if (strcmp(value, "table") == 0)
            opts->format = STATS_FORMAT_TABLE;
        else if (strcmp(value, "csv") == 0)
            opts->format = STATS_FORMAT_CSV;
        else if (strcmp(value, "json") == 0)
            opts->format = STATS_FORMAT_JSON;
        else
            bail_out("Unknown format %s; use table, csv or json", value);
        break;
    case OPT_THREADS:
        if (!parse_int_in(value, 1, STATS_MAX_THREADS, &opts->threads)) {
            errno = 0;  // the message says all there is to say
            bail_out("Thread count must be between 1 and %d", STATS_MAX_THREADS);
        }
        break;
    case OPT_MIN_TIME:
        if (!parse_double_in(value, min_time_lowest, min_time_highest, &opts->min_time)) {
            errno = 0;
            bail_out("Minimum sample time must be between " MIN_TIME_RANGE_TEXT " seconds");
        }
        break;
    case OPT_ALL:
        opts->all_kernels = true;
        break;
    case OPT_SWEEP:
        opts->sweep = true;
        break;
    case OPT_SWEEP_MAX: {
        // The FLOPs per element of one of the sweep's kernels.
        int fewest, most, flops;
        sweep_flops_range(&fewest, &most);
        if (!parse_int_in(value, fewest, most, &flops) || !is_sweep_flops(flops)) {
            errno = 0;
            bail_out("The sweep's maximum must be a power of two from %d to %d FLOPs per element", fewest, most);
        }
        opts->sweep = true;
        opts->sweep_most_flops = flops;
        break;
    }
    case OPT_STATS:
    case OPT_S_PREFIX:
        break;
    }
    opts->enabled = true;
    return STATS_OPTION_TAKEN;
}
