// What the driver's parts share: the program name, the one error reporter and
// its warning line, and the steps that the plain run and the statistics mode
// have in common.
#ifndef ROOFLINE_DRIVER_H
#define ROOFLINE_DRIVER_H

#include <stdint.h>

// The name the program was started under: the prefix of every error line.
extern const char *prog_name;

// Reports a fatal error on standard error and ends the process with status 1:
// "prog: message \n" when fmt gives a message, then "prog: <strerror>\n" when
// errno is set. fmt may be NULL.
[[noreturn]] void bail_out(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// Reports something the user should know on standard error, in the message
// line of bail_out ("prog: message \n"), and goes on; errno stays as it was.
void warning(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// The usage line, the same in every program: "./roofline" whatever the
// program's name.
extern const char usage_text[];

// Allocates the three zero-filled arrays of n binary64 values, each aligned
// as the allocator gives or, with huge_pages, in a mapping of its own on a
// 2 MiB boundary, of whole 2 MiB, advised for 2 MiB pages (huge_pages.h); or
// reports the failure through bail_out.
void allocate_arrays(uint64_t n, bool huge_pages, double **a, double **b, double **c);

// The cache warm-up: doubles every element of a, b and c in one OpenMP
// parallel loop with the static schedule.
void testkern(double *a, double *b, double *c, uint64_t n);

// Ends a run that printed its figures: status 0, or status 1 through bail_out
// when standard output could not be written.
[[noreturn]] void finish_output(void);

#endif
