// The program's one way of reporting errors and warnings, and the end of a
// run's output.
//
// A failure is reported where it happens and ends the process through
// bail_out, with exit status 1; there is no recovery. (The one other way a
// run fails: the ranks of the MPI program agree to stop, having said why.)
#ifndef ROOFLINE_ERRORS_H
#define ROOFLINE_ERRORS_H

// The name the program was started under: the prefix of every error line.
extern const char *prog_name;

// Reports a fatal error on standard error: "prog: message \n" when fmt gives
// a message (cut to 149 characters), then "prog: <strerror>\n" when errno is
// set; fmt may be NULL. Then ends the process with exit status 1.
[[noreturn]] void bail_out(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// Reports something the user should know on standard error, in the message
// line of bail_out ("prog: message \n"), and goes on; errno stays as it was.
void warning(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// Ends a run's output: flushes standard output, or reports through bail_out
// that it could not be written.
void finish_output(void);

#endif
