// The program's entry point: the command line decides what runs; every run
// ends through exit, with status 0 here or 1 on a failure on the way (through
// usage or bail_out, or where the ranks of the MPI program agree to stop).
#include <errno.h>
#include <stdlib.h>

#include "command_line.h"
#include "errors.h"
#include "plain_run.h"
#include "processor_check.h"
#include "stats_hooks.h"
#include "stats_mode.h"

int main(int argc, char **argv)
{
    prog_name = argv[0];
    // The error lines report errno as the driver's own library calls leave
    // it. Whatever start-up code left there before main (the OpenMP runtime
    // reading a malformed OMP_* setting, for one) is not a failure of this run.
    errno = 0;
    struct command cmd = parse_command_line(argc, argv);
    if (stats_hooks.command_read)
        stats_hooks.command_read(&cmd);
    switch (cmd.action) {
    case COMMAND_HELP:
        print_help();
        if (stats_hooks.help)
            stats_hooks.help();
        break;
    case COMMAND_VERSION:
        print_version();
        break;
    case COMMAND_RUN_PLAIN:
        check_processor();
        run_plain(cmd.n, cmd.runs);
        break;
    case COMMAND_RUN_STATS:
        check_processor();
        run_stats(cmd.n, cmd.runs, &cmd.stats);
        break;
    }
    finish_output();
    exit(0);
}
