// JSON and CSV of named values. A figure that does not exist is null in JSON
// (which has no infinities or NaNs) and an empty cell in CSV.
#include "field_writer.h"

#include <math.h>
#include <stdio.h>

#include "text_output.h"

struct field number(const char *name, double v)
{
    return {name, FIELD_NUMBER, v, 0, NULL};
}
struct field integer(const char *name, long long v)
{
    return {name, FIELD_INTEGER, 0.0, v, NULL};
}
struct field text(const char *name, const char *v)
{
    return {name, FIELD_TEXT, 0.0, 0, v};
}
struct field boolean(const char *name, bool v)
{
    return {name, FIELD_BOOL, 0.0, v, NULL};
}

// ---- JSON ----

void json_string(const char *s)
{
    write_json_string(stdout, s);
}

// JSON has no infinities or NaNs: a figure that does not exist is null.
void json_number(double v)
{
    if (isfinite(v))
        printf("%.9g", v);
    else
        printf("null");
}

static void json_value(const struct field *f)
{
    switch (f->kind) {
    case FIELD_NUMBER:
        json_number(f->number);
        break;
    case FIELD_INTEGER:
        printf("%lld", f->integer);
        break;
    case FIELD_TEXT:
        if (f->text != NULL)
            json_string(f->text);
        else
            printf("null");
        break;
    case FIELD_BOOL:
        printf(f->integer ? "true" : "false");
        break;
    }
}

void json_members(const struct field *f, int count)
{
    for (int i = 0; i < count; i++) {
        printf(i ? ", " : "");
        json_string(f[i].name);
        printf(": ");
        json_value(&f[i]);
    }
}

void json_fields(const struct field *f, int count)
{
    putchar('{');
    json_members(f, count);
    putchar('}');
}

// ---- CSV ----

static void csv_value(const struct field *f)
{
    switch (f->kind) {
    case FIELD_NUMBER:
        if (isfinite(f->number))
            printf("%.9g", f->number);
        break;  // an empty cell: no such figure
    case FIELD_INTEGER:
        printf("%lld", f->integer);
        break;
    case FIELD_TEXT:
        if (f->text != NULL)
            write_csv_text(stdout, f->text);
        break;
    case FIELD_BOOL:
        printf(f->integer ? "true" : "false");
        break;
    }
}

void csv_row(const struct field *f, int count, bool names)
{
    for (int i = 0; i < count; i++) {
        if (i)
            putchar(',');
        if (names)
            fputs(f[i].name, stdout);
        else
            csv_value(&f[i]);
    }
}
