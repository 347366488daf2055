// The thread placement in force, as the OpenMP runtime holds it, and whether
// the runtime took the placement settings of the environment (OMP_PLACES,
// OMP_PROC_BIND) as they were set.
//
// The runtime reads those settings once, before main. A value it cannot use
// it does not refuse: it prints a warning of its own and goes on with a
// default (libgomp: no binding at all, or, where OMP_PROC_BIND asks for
// binding, one place per CPU the process may run on); places that hold none
// of the process's CPUs it drops, down to none. So the setting as written is
// no evidence of what is in force, and what is in force is read back from the
// runtime.
#ifndef ROOFLINE_PLACEMENT_H
#define ROOFLINE_PLACEMENT_H

#include <stddef.h>
#include <stdio.h>

struct placement {
    const char *proc_bind;  // the binding of the next team: "false", "true", "master", "close", "spread"
    const char *places;     // the runtime's place list, "{0},{1},{2:2,6}"; "unset" when it has none
    int place_count;
    bool proc_bind_rejected;  // OMP_PROC_BIND is set and the runtime did not take it
    bool places_rejected;     // OMP_PLACES is set and the runtime did not take it, in whole or in part
};

// Reads the placement in force from the runtime. Whether it took the settings
// comes from the runtime's own verdict: with either setting present, the
// program is started once more (as "--version", under the same environment)
// and the runtime's start-up warnings that name a placement setting are read
// from that run's standard error. Where that start fails, neither setting
// counts as rejected. errno is left as it was.
void read_placement(struct placement *out);

// Set in the environment of that second start only: a program that starts
// more than the driver before main (the MPI programs start MPI) leaves it out
// there, so that the second start is the plain program under the same
// settings and never joins, or waits for, the job of the first.
#define PLACEMENT_PROBE_VARIABLE "ROOFLINE_PLACEMENT_PROBE"

// Writes one warning line through the programs' message format when the
// runtime did not take a setting, saying what is in force instead.
void warn_of_rejected_placement(const struct placement *p);

// From the runtime's start-up output: whether one of its warnings (a line
// beginning "libgomp: ") is about OMP_PLACES or the places, or about
// OMP_PROC_BIND. Other lines, such as those of OMP_DISPLAY_ENV, say nothing.
void placement_verdict(const char *runtime_output, bool *places_rejected, bool *proc_bind_rejected);

// One place in the runtime's notation: "{0}", "{0:4}" for the four CPUs from
// 0, "{0:2,5}"; ids in any order, each counted once.
void write_place(FILE *out, const int *ids, int count);

#endif
