// Named values and how JSON and CSV write them: the writer that statistics
// mode's report (stats_report.h) and the MPI program's (cluster_report.h)
// put their rows out with.
#ifndef ROOFLINE_FIELD_WRITER_H
#define ROOFLINE_FIELD_WRITER_H

// One named value of a report row. A number that is not finite and a text
// that is NULL do not exist: null in JSON, an empty cell in CSV.
enum field_kind { FIELD_NUMBER, FIELD_INTEGER, FIELD_TEXT, FIELD_BOOL };
struct field {
    const char *name;
    enum field_kind kind;
    double number;
    long long integer;
    const char *text;
};
struct field number(const char *name, double v);
struct field integer(const char *name, long long v);
struct field text(const char *name, const char *v);
struct field boolean(const char *name, bool v);

// JSON, on standard output: a string, a figure (null when it does not
// exist), the members of an object, and an object of fields.
void json_string(const char *s);
void json_number(double v);
void json_members(const struct field *f, int count);
void json_fields(const struct field *f, int count);

// CSV, on standard output: one row of fields, their names or their values.
void csv_row(const struct field *f, int count, bool names);

// A list of fields written as an X-macro, X(constructor, name, value): its
// count is 0 LIST(FIELD_COUNT), and LIST(FIELD_PUT) puts its fields into
// f[n++], in order.
#define FIELD_COUNT(...) +1
#define FIELD_PUT(constructor, name, value) f[n++] = constructor(name, value);

#endif
