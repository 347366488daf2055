// The program's entry point: the command line decides what runs, and the run
// ends here, the only place the process ends.
#include <errno.h>

#include "command_line.h"
#include "driver_services.h"
#include "plain_run.h"
#include "stats_hooks.h"
#include "stats_mode.h"

// Carries out what the command line asked for; returns the exit status.
static int run(const struct command *cmd)
{
    try {
        switch (cmd->action) {
        case COMMAND_REFUSED:
            return 1;
        case COMMAND_HELP:
            print_help();
            break;
        case COMMAND_VERSION:
            print_version();
            break;
        case COMMAND_RUN_PLAIN:
            check_processor();
            run_plain(cmd->n, cmd->runs);
            break;
        case COMMAND_RUN_STATS:
            check_processor();
            run_stats(cmd->n, cmd->runs, &cmd->stats);
            break;
        }
        finish_output();
        return 0;
    } catch (const run_failure &) {
        return 1;  // reported where it happened
    }
}

int main(int argc, char **argv)
{
    prog_name = argv[0];
    // The error lines report errno as the driver's own library calls leave
    // it. Whatever start-up code left there before main (the OpenMP runtime
    // reading a malformed OMP_* setting, for one) is not a failure of this run.
    errno = 0;
    struct command cmd = parse_command_line(argc, argv);
    int status = run(&cmd);
    return stats_hooks.end ? stats_hooks.end(status) : status;
}
