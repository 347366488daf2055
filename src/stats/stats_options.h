// The long options: statistics mode's settings, --help and --version, with
// the checks of their values and their lines of the help text.
#ifndef ROOFLINE_STATS_OPTIONS_H
#define ROOFLINE_STATS_OPTIONS_H

#include <getopt.h>

enum stats_format { STATS_FORMAT_TABLE, STATS_FORMAT_CSV, STATS_FORMAT_JSON };

// The largest team statistics mode runs (--threads=N, 1 to this).
enum { STATS_MAX_THREADS = 4096 };

struct stats_options {
    bool enabled;  // --stats, or implied by any option below
    enum stats_format format;
    int threads;           // OpenMP team size for the warm-up and every kernel call
    double min_time;       // shortest duration of one timed sample, in seconds
    bool all_kernels;      // also the two sink kernels the plain run leaves out
    bool sweep;            // also the sweep's kernels
    int sweep_most_flops;  // only those up to this many FLOPs per element (--sweep-max); 0: all of them
};

// The long options, for getopt_long. Their ids start here, above every short
// option character getopt_long can return.
enum { STATS_OPTION_FIRST_ID = 256 };
extern const struct option stats_long_options[];

// getopt_long also takes any unambiguous prefix of a long option's name. Only
// whole names count here, so that "--s" stays as unknown as it is to a parser
// without long options. Given what getopt_long just returned a long option
// for (its longindex, with optind and optarg as it left them), returns the
// argument as written when it is only a prefix, or NULL when it is whole.
const char *stats_option_abbreviation(char **argv, int longindex);

// Defaults: statistics mode off, table, 1 thread, 0.01 s samples, the whole sweep if asked for.
struct stats_options stats_default_options(void);

// What one long option asks for.
enum stats_option_result {
    STATS_OPTION_TAKEN,    // a setting, now in the options
    STATS_OPTION_HELP,     // --help
    STATS_OPTION_VERSION,  // --version
};

// Applies one long option (as getopt_long returned it) to opts; a bad value
// ends the process through bail_out.
enum stats_option_result stats_apply_option(int id, const char *value, struct stats_options *opts);

// Writes the help text's lines of the long options to standard output.
void print_long_option_help(void);

#endif
