// Points at which statistics mode lets a program that runs it in several
// processes at once keep them in step. In the single-process programs every
// pointer is null and statistics mode runs as if they did not exist; a
// program that sets them (the MPI program, cluster_mpi.cpp) fills them in
// before main.
//
// The calls come in this order, on every process alike:
//   command_read   once, when the command line has been read and found good
//   ready          once, after the warm-up
//   then for each kernel:
//     agree_calls    once, after the calibration
//     before_sample, after_sample   around every timed sample
//     agree_retake   wherever statistics mode decides to take samples again
//   report         once, in place of the single-process report
#ifndef ROOFLINE_STATS_HOOKS_H
#define ROOFLINE_STATS_HOOKS_H

#include <stdint.h>

#include "command_line.h"
#include "stats_options.h"

struct stats_run;
struct kernel_result;

struct stats_hooks {
    // What this process was asked to run, before anything runs: the
    // processes compare it when they first meet (in ready, or where a
    // process's run ends before it), since a process given another size, run
    // count or kernel list would wait for calls the others never make.
    void (*command_read)(const struct command *cmd);
    // Writes the program's own lines after the help text's option lines.
    void (*help)(void);
    // The arrays are allocated and warmed up; `kernels` kernels of
    // run->samples samples each follow. Every failure before this point
    // (arguments, processor features, allocation) has ended its run by now,
    // so the processes can agree here whether all of them are still there.
    // False when they agreed to stop: the run then ends with status 1, and
    // what it has to say is said.
    bool (*ready)(const struct stats_run *run, int kernels);
    // The calls per sample that every process uses for kernel `kernel`,
    // given the count this process's calibration asked for.
    uint64_t (*agree_calls)(int kernel, uint64_t calls);
    // Right before sample `sample` of kernel `kernel` starts, after a
    // sample's bookkeeping is done.
    void (*before_sample)(int kernel, int sample);
    // Right after it ends, with its time per call. A sample taken again
    // reports under the same index and replaces the one before.
    void (*after_sample)(int kernel, int sample, double seconds_per_call);
    // Whether the samples are taken again, given this process's own
    // decision: every process must decide alike, or they would wait at
    // different samples for each other.
    bool (*agree_retake)(bool retake);
    // Writes the report of every process's results; the results given are
    // this process's.
    void (*report)(enum stats_format format, const struct stats_run *run, const struct kernel_result *results,
                   int count);
};

// All null in the single-process programs.
extern struct stats_hooks stats_hooks;

#endif
