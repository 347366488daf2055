// The services that the plain run and statistics mode share: the program
// name, the one error reporter and its warning line, the processor check, the
// arrays, the cache warm-up and the end of a run's output.
//
// A failure is reported where it happens and ends the process through
// bail_out, with exit status 1; there is no recovery. (The one other way a
// run fails: the ranks of the MPI program agree to stop, having said why.)
#ifndef ROOFLINE_DRIVER_SERVICES_H
#define ROOFLINE_DRIVER_SERVICES_H

#include <stdint.h>

// The name the program was started under: the prefix of every error line.
extern const char *prog_name;

// Reports a fatal error on standard error: "prog: message \n" when fmt gives
// a message (cut to 149 characters), then "prog: <strerror>\n" when errno is
// set; fmt may be NULL. Then ends the process with exit status 1.
[[noreturn]] void bail_out(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// Reports something the user should know on standard error, in the message
// line of bail_out ("prog: message \n"), and goes on; errno stays as it was.
void warning(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// Refuses, through bail_out, to run on a processor that lacks an
// instruction-set extension this build's kernels need.
void check_processor(void);

// Allocates the three zero-filled arrays of n binary64 values, each aligned
// as the allocator gives or, with huge_pages, in a mapping of its own on a
// 2 MiB boundary, of whole 2 MiB, advised for 2 MiB pages (huge_pages.h); or
// reports the failure through bail_out.
void allocate_arrays(uint64_t n, bool huge_pages, double **a, double **b, double **c);

// The cache warm-up: doubles every element of a, b and c in one OpenMP
// parallel loop with the static schedule.
void testkern(double *a, double *b, double *c, uint64_t n);

// Ends a run's output: flushes standard output, or reports through bail_out
// that it could not be written.
void finish_output(void);

#endif
