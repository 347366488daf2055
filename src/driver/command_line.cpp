// The command line's parser and its texts.
#include "command_line.h"

#include <stdio.h>
#include <stdlib.h>

#include "build_profile.h"
#include "errors.h"

#ifndef ROOFLINE_VERSION
#error "the build defines ROOFLINE_VERSION"
#endif

// The usage line, the same in every program: "./roofline" whatever the
// program's name.
static const char usage_text[] = "USAGE: ./roofline -s <size> -r <runs> \n";

// The usage text, then errno's line when errno is set, and exit status 1:
// the answer to a command line that lacks what a run needs.
[[noreturn]] static void usage(void)
{
    fwrite(usage_text, 1, sizeof usage_text - 1, stderr);
    bail_out(NULL);
}

struct command parse_command_line(int argc, char **argv)
{
    struct command cmd;
    cmd.action = COMMAND_RUN_PLAIN;
    cmd.n = 0;
    cmd.runs = 0;
    cmd.stats = stats_default_options();

    const char *size_text = NULL;
    const char *runs_text = NULL;
    int opt, longindex;
    // Only -s and -r are short options; statistics mode is reached through
    // long options alone, so every other short option stays unknown.
    while ((opt = getopt_long(argc, argv, "s:r:", stats_long_options, &longindex)) != -1) {
        switch (opt) {
        case 's':
            size_text = optarg;
            break;
        case 'r':
            runs_text = optarg;
            break;
        default:
            if (opt < STATS_OPTION_FIRST_ID)
                usage();
            if (const char *prefix = stats_option_abbreviation(argv, longindex)) {
                // The parser's own words for an option it does not know.
                fprintf(stderr, "%s: unrecognized option '%s'\n", prog_name, prefix);
                usage();
            }
            switch (stats_apply_option(opt, optarg, &cmd.stats)) {
            case STATS_OPTION_TAKEN:
                break;
            case STATS_OPTION_HELP:
                cmd.action = COMMAND_HELP;
                return cmd;
            case STATS_OPTION_VERSION:
                cmd.action = COMMAND_VERSION;
                return cmd;
            }
        }
    }
    if (optind < argc) {
        bail_out("Non-option argument %s\n", argv[optind]);
    }
    if (size_text == NULL || runs_text == NULL)
        usage();

    long long size = strtoll(size_text, NULL, 10);
    if (size <= 0)
        usage();
    long long runs = strtoll(runs_text, NULL, 10);
    if (runs <= 0)
        usage();
    if (runs > 2147483647) {
        bail_out("Only size between 1 to %d allowed.", 2147483647);
    }

    cmd.n = (uint64_t)size;
    cmd.runs = (int)runs;
    cmd.action = cmd.stats.enabled ? COMMAND_RUN_STATS : COMMAND_RUN_PLAIN;
    return cmd;
}

void print_help(void)
{
    fputs(usage_text, stdout);
    printf("  -s <size>            elements per array (required)\n"
           "  -r <runs>            run count, 1 to 2147483647 (required); the samples per kernel in statistics mode\n");
    print_long_option_help();
}

void print_version(void)
{
    char profile[160];
    describe_build_profile(current_build_profile(), profile, sizeof profile);
    printf("roofline %s\nkernel build profile: %s\n", ROOFLINE_VERSION, profile);
}
