// The command line: -s and -r, the long options, their tests in a fixed
// order, and the texts that describe them (usage, --help, --version).
#ifndef ROOFLINE_COMMAND_LINE_H
#define ROOFLINE_COMMAND_LINE_H

#include <stdint.h>

#include "stats_options.h"

// What a command line asks for.
enum command_action {
    COMMAND_RUN_PLAIN,  // the plain run on n elements, announcing `runs`
    COMMAND_RUN_STATS,  // statistics mode on n elements, `runs` samples per kernel
    COMMAND_HELP,       // --help: the help text on standard output, status 0
    COMMAND_VERSION,    // --version: the version and the build, status 0
};

struct command {
    enum command_action action;
    uint64_t n;
    int runs;
    struct stats_options stats;
};

// Reads and tests the command line, in order: the options one by one (an
// unknown one, a bad value, --help and --version decide at once), then
// operands, missing options, the size and the run count. A refusal is
// reported on standard error as the driver's error lines say it, errno's
// line included, and ends the process with status 1 (through usage or
// bail_out); nothing goes to standard output. Uses getopt_long's state.
struct command parse_command_line(int argc, char **argv);

// The help text: the usage line, then a line per option.
void print_help(void);

// "roofline <version>", then the kernel build profile.
void print_version(void);

#endif
