#include "text_output.h"

#include <string.h>

int utf8_sequence_length(const char *s)
{
    const unsigned char *p = (const unsigned char *)s;
    // The first byte gives the length and the range the second byte must lie
    // in: narrower than 80..BF where it excludes overlong forms (E0, F0),
    // surrogates (ED) and values above U+10FFFF (F4).
    int length;
    unsigned char low = 0x80, high = 0xBF;
    if (p[0] == 0)
        return 0;
    if (p[0] < 0x80)
        return 1;
    if (p[0] >= 0xC2 && p[0] <= 0xDF) {
        length = 2;
    } else if (p[0] >= 0xE0 && p[0] <= 0xEF) {
        length = 3;
        if (p[0] == 0xE0)
            low = 0xA0;
        else if (p[0] == 0xED)
            high = 0x9F;
    } else if (p[0] >= 0xF0 && p[0] <= 0xF4) {
        length = 4;
        if (p[0] == 0xF0)
            low = 0x90;
        else if (p[0] == 0xF4)
            high = 0x8F;
    } else {
        return 0;  // a continuation byte, C0, C1 or F5..FF
    }
    if (p[1] < low || p[1] > high)
        return 0;
    // A NUL is below 0x80, so a cut-short sequence stops here.
    for (int i = 2; i < length; i++)
        if (p[i] < 0x80 || p[i] > 0xBF)
            return 0;
    return length;
}

static const char replacement_character[] = "\xEF\xBF\xBD";

// The control character that the well-formed sequence of `length` bytes at s
// encodes, or -1 when it encodes none.
static int control_character(const char *s, int length)
{
    const unsigned char *p = (const unsigned char *)s;
    if (length == 1 && (p[0] < 0x20 || p[0] == 0x7F))
        return p[0];
    if (length == 2 && p[0] == 0xC2 && p[1] <= 0x9F)  // U+0080 to U+009F
        return p[1];
    return -1;
}

// s with every ill-formed byte and control character replaced; with
// double_quotes, each '"' twice.
static void write_sanitized(FILE *out, const char *s, bool double_quotes)
{
    while (*s) {
        int length = utf8_sequence_length(s);
        if (length > 0 && control_character(s, length) >= 0) {
            fputs(replacement_character, out);
            s += length;
            continue;
        }
        if (length == 0) {
            fputs(replacement_character, out);
            s++;
            continue;
        }
        if (double_quotes && *s == '"')
            putc('"', out);
        fwrite(s, 1, (size_t)length, out);
        s += length;
    }
}

void write_utf8_text(FILE *out, const char *s)
{
    write_sanitized(out, s, false);
}

void write_json_string(FILE *out, const char *s)
{
    putc('"', out);
    while (*s) {
        unsigned char c = (unsigned char)*s;
        int length = utf8_sequence_length(s);
        if (length == 0) {
            fputs("\\ufffd", out);
            s++;
            continue;
        }
        int control = control_character(s, length);
        if (c == '"' || c == '\\')
            fprintf(out, "\\%c", c);
        else if (control >= 0)
            fprintf(out, "\\u%04x", control);
        else
            fwrite(s, 1, (size_t)length, out);
        s += length;
    }
    putc('"', out);
}

void write_csv_text(FILE *out, const char *s)
{
    // Line breaks are control characters, replaced like the others.
    bool quoted = strpbrk(s, ",\"") != NULL;
    if (quoted)
        putc('"', out);
    write_sanitized(out, s, quoted);
    if (quoted)
        putc('"', out);
}
