// Text in statistics mode's outputs. Whatever a text holds (a processor model
// read from procfs, a value from the environment), the outputs carry only
// well-formed UTF-8: a byte that does not belong to a well-formed sequence is
// written as U+FFFD, the replacement character, one per such byte.
#ifndef ROOFLINE_TEXT_OUTPUT_H
#define ROOFLINE_TEXT_OUTPUT_H

#include <stdio.h>

// The length, 1 to 4, of the well-formed UTF-8 sequence at s, or 0 when the
// bytes at s are none (a stray continuation byte, an overlong form, a
// surrogate, a value above U+10FFFF, a sequence cut short) or s is at its
// terminating NUL.
int utf8_sequence_length(const char *s);

// s with every ill-formed byte replaced.
void write_utf8_text(FILE *out, const char *s);

// s as one JSON string: quoted, '"' and '\\' escaped, every control
// character (below U+0020, and U+007F) as \u00XX.
void write_json_string(FILE *out, const char *s);

// s as one CSV cell: quoted, with quotes doubled, when it holds a comma, a
// quote or a line break, bare otherwise.
void write_csv_text(FILE *out, const char *s);

#endif
