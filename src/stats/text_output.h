// Text in statistics mode's outputs. Whatever a text holds (a processor model
// read from procfs, a value from the environment), the outputs carry only
// well-formed UTF-8: a byte that does not belong to a well-formed sequence is
// written as U+FFFD, the replacement character, one per such byte. Nor do
// they carry control characters (C0, DEL and C1: U+0000 to U+001F, U+007F to
// U+009F), which a terminal would obey (an escape sequence in a processor
// model could recolour or rewrite the screen): the table and CSV write each
// as U+FFFD, JSON escapes it.
#ifndef ROOFLINE_TEXT_OUTPUT_H
#define ROOFLINE_TEXT_OUTPUT_H

#include <stdio.h>

// The length, 1 to 4, of the well-formed UTF-8 sequence at s, or 0 when the
// bytes at s are none (a stray continuation byte, an overlong form, a
// surrogate, a value above U+10FFFF, a sequence cut short) or s is at its
// terminating NUL.
int utf8_sequence_length(const char *s);

// s with every ill-formed byte and every control character replaced.
void write_utf8_text(FILE *out, const char *s);

// s as one JSON string: quoted, '"' and '\\' escaped, every control
// character as \u00XX.
void write_json_string(FILE *out, const char *s);

// s as one CSV cell, ill-formed bytes and control characters replaced:
// quoted, with quotes doubled, when it holds a comma or a quote, bare
// otherwise.
void write_csv_text(FILE *out, const char *s);

#endif
