// Error lines and the end of the output.
//
// This file is compiled once, for the baseline x86-64 instruction set, and
// linked unchanged into every program; only the kernel module differs.
#include "errors.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

const char *prog_name;

// The message line of bail_out and warning: "prog: message \n", the message
// cut to 149 characters; nothing when it comes out empty.
static void print_message_line(const char *fmt, va_list ap)
{
    char message[150];
    if (vsnprintf(message, sizeof message, fmt, ap) < 0)
        message[0] = '\0';
    if (message[0] != '\0')
        fprintf(stderr, "%s: %s \n", prog_name, message);
}

// The lines of bail_out. errno is the failure being
// reported; formatting and writing the message must not replace it.
static void print_failure(const char *fmt, va_list ap)
{
    int err = errno;
    if (fmt != NULL)
        print_message_line(fmt, ap);
    if (err != 0)
        fprintf(stderr, "%s: %s\n", prog_name, strerror(err));
}

void bail_out(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    print_failure(fmt, ap);
    va_end(ap);
    exit(1);
}

void warning(const char *fmt, ...)
{
    int err = errno;
    va_list ap;
    va_start(ap, fmt);
    print_message_line(fmt, ap);
    va_end(ap);
    errno = err;
}

// A run whose figures were lost is a failure, not a success.
void finish_output(void)
{
    if (fflush(stdout) != 0 || ferror(stdout))
        bail_out("Write error on standard output");
}
